// The screens and windows of KWin (KDE Plasma) through its own screen cast
// (zkde_screencast_unstable_v1): KWin streams an output, a window (by its uuid) or an output it
// makes for the purpose to the session's PipeWire daemon, and the PipeWire grabbers read the
// node. KWin offers the interface only to programs whose desktop entry names it
// (X-KDE-Wayland-Interfaces) and then asks nobody. The pointer travels beside the picture
// (cursor metadata), so one stream of an output serves viewers with and without it; the grabbers
// of one output share that stream, which KWin ends once the last of them lets go.
//
// Thread-safe; the stream requests run on the Wayland connection's thread, opening waits on the
// caller's for KWin's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture/frame_grabber.h"
#include "platform/display/displays.h"

namespace qm::platform_wayland {
class Connection;
}

namespace qm::platform_capture {

class KWinScreencast {
public:
    // Nothing when KWin offers us no screen cast.
    static std::shared_ptr<KWinScreencast> make(std::shared_ptr<platform_wayland::Connection> connection);
    ~KWinScreencast();
    KWinScreencast(const KWinScreencast&) = delete;
    KWinScreencast& operator=(const KWinScreencast&) = delete;

    struct Target {
        std::uint32_t output = 0;  // platform_wayland::Output::id; 0: the first output
        std::string window;        // a window's uuid instead of an output
        Area area;                 // where it is on the desktop
        bool showsCursor = true;
        std::shared_ptr<const WindowExclusion> exclusion;
        // How long opening waits for KWin's stream and its first picture.
        std::chrono::milliseconds startLimit{4000};
    };
    OpenResult open(const Target& target);

    // An output KWin makes and streams for as long as the returned value lives; its name is
    // among the connection's outputs once KWin announced it. Nothing, with the reason, when KWin
    // makes none.
    struct VirtualOutput {
        std::string name;
        std::uint32_t node = 0;
        std::shared_ptr<void> stream;  // the output lives as long as this
    };
    std::optional<VirtualOutput> addVirtualOutput(const std::string& name, int width, int height, std::string* problem);
    // A grabber of a virtual output's own stream.
    OpenResult openVirtual(const VirtualOutput& output, Area area, bool showsCursor,
                           std::shared_ptr<const WindowExclusion> exclusion);

    struct Impl;

private:
    explicit KWinScreencast(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::platform_capture
