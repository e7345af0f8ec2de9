// What the "Remote Desktop" window shows, decided without widgets: the page for the engine's
// state, the names and texts of each page, the live screen's note and toolbar, the typed address
// as a target, the reach of a linked computer and the nearby list. Pure functions; main executor.
#pragma once

#include "host/viewer/engine/viewer_target.h"
#include "kit/channel/host_browser.h"
#include "kit/input/host_platform.h"
#include "kit/wire/input_types.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::host::viewer {

class DesktopViewer;

enum class ViewerPage { list, connecting, codeCheck, live, ended };

// The window's own state besides the engine.
struct WindowState {
    bool choosing = false;
    bool confirmForget = false;
};

ViewerPage pageFor(const DesktopViewer& viewer, const WindowState& window);
// The answering computer's name, else the target's, else "the computer".
std::string computerName(const DesktopViewer& viewer);
std::string subtitle(const DesktopViewer& viewer, ViewerPage page);
bool mentionsApproval(std::string_view status);

struct PageTexts {
    std::string symbol;  // the header's symbol name; empty where the page has none
    std::string title;
    std::string detail;
    bool warning = false;  // orange rather than the accent colour
};
PageTexts connectingTexts(const DesktopViewer& viewer);
PageTexts codeCheckTexts(const DesktopViewer& viewer);
PageTexts endedTexts(const DesktopViewer& viewer);

struct EndButtons {
    // "Forget Identity…" when the identity changed; else "Reconnect" or "Try Again".
    std::string second;
    bool forgets = false;
};
EndButtons endButtons(const DesktopViewer& viewer);
std::string forgetTitle(const DesktopViewer& viewer);
inline constexpr std::string_view forgetMessage =
    "Only do this if you know the computer was reinstalled or reset. You’ll compare a code with it again before you see its screen.";

// The note over the live screen: any status but the viewing, controlling and display texts.
std::optional<std::string> statusNote(std::string_view status);
// The centre notice while no picture has come.
std::string pictureNotice(const DesktopViewer& viewer);

struct ControlButton {
    std::string label;
    bool enabled = false;
    std::string help;
};
ControlButton controlButton(const DesktopViewer& viewer);
std::string actualSizeHelp(bool actualSize);
// Tab with Command, or with Option on a PC.
wire::KeyModifiers appSwitcherModifier(input::HostPlatform platform);

// A linked computer as the list and the typed address need it.
struct LinkedComputer {
    std::string name;
    std::vector<std::uint8_t> publicKey;  // its network key
    std::string overlayAddress;
};
using LinkedLookup = std::function<std::optional<LinkedComputer>(const std::string& name)>;

// The typed text as a target, or nothing for a blank text.
std::optional<Target> typedTarget(std::string_view text, const LinkedLookup& linked);

struct Reach {
    std::string detail;
    bool online = false;
    friend bool operator==(const Reach&, const Reach&) = default;
};
struct DaemonPeer {
    std::optional<std::string> publicKey;  // 64 lower-case hex digits
    std::string path;
};
Reach reachOf(const std::vector<std::uint8_t>& key, bool networkRunning,
              const std::optional<std::vector<DaemonPeer>>& daemonPeers);

std::vector<channel::DiscoveredHost> nearbyComputers(const std::vector<channel::DiscoveredHost>& nearby,
                                                     const std::optional<std::string>& ownServiceName,
                                                     const std::set<std::string>& reachableLinkedNames);

}  // namespace qm::host::viewer
