// Frames of a wlroots desktop's output through its screen copy (wlr-screencopy): the compositor
// copies the output into shared memory of ours each time it changed (copy_with_damage), with
// the rectangles that did; the pointer is drawn in by the compositor when asked. A still screen
// gives no frame, so a grab is "idle" then, and each new picture makes the grabber's changeFd
// readable.
//
// One copier per output and pointer setting serves every grabber of it (a grabber opened beside
// another starts from the picture the copier holds); each copier has its own binding of the
// screen copy, so that the compositor keeps its changes apart from another's. While somebody
// reads, a copy is always asked for ahead, so that a change is copied at the compositor's next
// picture; after two seconds with nobody asking the copier rests until the next grab.
//
// The compositor's copy shows every window: while any window is to be left out (the exclusion is
// not empty) no frame leaves the grabber, and once none is, the picture resumes with the first
// one the compositor presented a settling time later.
// A grabber is used from one thread at a time; the copier lives on the connection's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/capture/frame_grabber.h"

namespace qm::platform_wayland {
class Connection;
}

namespace qm::platform_capture {

struct ScreencopyTarget {
    std::uint32_t output = 0;  // platform_wayland::Output::id
    bool showsCursor = true;
    std::shared_ptr<const WindowExclusion> exclusion;
    std::chrono::milliseconds settle{300};
    // How long opening waits for the first picture.
    std::chrono::milliseconds startLimit{4000};
};

// The screen copy of one connection: its copiers, shared by the grabbers of an output.
class Screencopy {
public:
    // Nothing when the compositor offers no screen copy.
    static std::shared_ptr<Screencopy> make(std::shared_ptr<platform_wayland::Connection> connection);
    ~Screencopy();

    OpenResult open(const ScreencopyTarget& target);

    struct Impl;

private:
    explicit Screencopy(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform_capture
