// What the tray popover shows, computed from the host's state without any widget: the header's
// status line and dot, whether the status line links to the remote-access settings, the My
// Devices summary, the height limit of the scrolling part, the away-from-home summary and the
// texts of the rows that change with the state. The widgets draw these and nothing else.
#pragma once

#include "host/network/remote_access/remote_access.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qm::host::popover {

// The colours the popover uses for state; `dimmed` is the secondary colour at 60 % opacity.
enum class StateColor { secondary, dimmed, orange, green, red };

// How well access from other networks is expected to work: a short title, orange when it is
// expected to fail, and a longer explanation for help texts.
struct AwaySummary {
    std::string title;
    StateColor color = StateColor::secondary;
    std::optional<std::string> detail;
    friend bool operator==(const AwaySummary&, const AwaySummary&) = default;
};

// `noteBoard`: presence holds a rendezvous phones can read; `natKind`: what the phones' session
// node learned of the router (asked only when the computer is reachable locally only).
AwaySummary awaySummary(const RemoteAccess::Status& status, bool noteBoard, const std::optional<std::string>& natKind);
inline AwaySummary awaySummary(const AwayFacts& facts) {
    return awaySummary(facts.status, facts.noteBoard, facts.natKind);
}

// The header's inputs.
struct HeaderFacts {
    std::string status;  // the host server's status line
    bool sharingPaused = false;
    std::size_t pendingRequests = 0;
    std::size_t connectedDevices = 0;  // one per device, however many channels it has
    bool anyConnection = false;        // the connected list is not empty
    AwaySummary away;
};

std::string statusText(const HeaderFacts& facts);
StateColor statusColor(const HeaderFacts& facts);
// An idle, ready computer whose away access may not work: the status line becomes a button.
bool awayNeedsAttention(const HeaderFacts& facts);
// The status line's help text: the away detail, or for the button "Open Remote Access settings".
std::string statusHelp(const HeaderFacts& facts);

// The devices the My Devices row counts.
struct MeshPeerFacts {
    bool admittedByMembership = false;  // a computer of the private network
    bool routed = false;                // its health has a route other than "none"
    std::optional<std::string> membershipEntry;  // the fingerprint it stands for, if any
};
struct DevicesFacts {
    std::vector<MeshPeerFacts> meshPeers;
    bool networkRunning = false;
    std::vector<std::string> trustedFingerprints;
    std::size_t connectedDevices = 0;
};
// "N online", else the number of devices, else nothing.
std::optional<std::string> devicesSummary(const DevicesFacts& facts);

// The scrolling part's height limit for a screen's visible height in points (none: no screen).
double maxContentHeight(std::optional<double> visibleHeight);
// How the popover stands on the screen: a popup under the tray icon, a window of its own where
// there is no tray (the desktop gives it a title bar), or such a window on Wayland, where the
// desktop tells programs neither its panels nor where it put them.
enum class PanelFrame { popup, window, waylandWindow };
// The height the whole panel may take on a screen of that visible height: as much as the
// content's limit allows, less the room its frame and the desktop's panels need.
double panelHeightLimit(std::optional<double> visibleHeight, PanelFrame frame);

// "Desktop Access (2)…" while sessions exist, "Desktop Access…" otherwise.
std::string desktopAccessTitle(std::size_t sessions);
// The drop overlay's label: the one phone that can receive files by name, else "Send to iPhone".
std::string dropLabel(const std::vector<std::string>& receivingPhones);
// The open pairing window's time left as "m:ss", truncated to whole seconds, never below zero.
std::string pairingCountdownText(double secondsLeft);
std::string pairingBannerHint(const std::string& displayName);

// "Version 1.2 · Build 34" when both are known.
std::optional<std::string> versionLine(const std::optional<std::string>& shortVersion,
                                       const std::optional<std::string>& build);

}  // namespace qm::host::popover
