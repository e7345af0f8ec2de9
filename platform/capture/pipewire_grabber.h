// Frames of a Wayland desktop: the PipeWire streams of a desktop-portal screen cast, read from
// shared memory (MemFd or MemPtr buffers, 32-bit BGRx/BGRA/RGBx/RGBA) into the caller's BGRA
// memory. The compositor sends a frame only when the screen changed, so a still screen is
// "idle", never an error; each picture that arrives (and each move of the pointer) makes the
// grabber's changeFd readable; a picture whose damage metadata (where the compositor sends it)
// names nothing is no change. The pointer travels beside the picture (cursor metadata): one stream
// serves viewers with and without it, and it is drawn in only for those who want it. A picture in
// a memory file of the compositor's (MemFd, as mutter's) with nothing to draw into it and its
// bytes in our order is lent rather than copied (grabOrLend); the compositor gets the buffer back
// once its last holder lets it go.
//
// A compositor's stream shows the whole screen, so windows cannot be left out of it: while any
// window is to be left out (the exclusion is not empty), no frame leaves the grabber; once none
// is, the picture resumes with the first frame the compositor composed a settling time later
// (frames reach us up to some hundreds of milliseconds after they were composed, and the window
// goes from the screen a moment after it went from the exclusion), so no frame composed while the
// window could still be seen is handed on.
//
// One PipeWireConnection (a thread loop of its own, "quillmere.pw") per portal session, or for a
// compositor that streams to the session's PipeWire daemon itself; the grabbers of one node share
// one stream of it (a new one starts from the picture the stream holds: the compositor sends none
// to a second stream until the screen changes). A grabber is used from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/capture/frame_grabber.h"

namespace qm::platform_capture {

class PipeWireConnection {
public:
    // Takes `fd` (the portal's PipeWire remote); nothing, with the reason, when PipeWire refuses it.
    static std::shared_ptr<PipeWireConnection> open(int fd, std::string* problem);
    // The session's PipeWire daemon itself (where a compositor streams to it directly, as KWin does).
    static std::shared_ptr<PipeWireConnection> openDaemon(std::string* problem);
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // False once the connection failed (the session ended, PipeWire went away).
    bool alive() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit PipeWireConnection(std::unique_ptr<Impl> impl);
    static std::shared_ptr<PipeWireConnection> connect(int fd, std::string* problem);
    std::unique_ptr<Impl> impl_;
};

struct PipeWireTarget {
    std::uint32_t node = 0;
    Area area;                // where the stream sits on the desktop, in logical pixels
    bool showsCursor = true;
    std::shared_ptr<const WindowExclusion> exclusion;
    // How long after the last window to leave out went away the frames composed stay withheld.
    std::chrono::milliseconds settle{500};
    // How long opening waits for the stream to agree a picture format, and then for its first
    // picture; a stream that brings none by then does not open (some compositors agree a format
    // and send nothing).
    std::chrono::milliseconds startLimit{4000};
    std::chrono::milliseconds pictureLimit{5000};
    // Held as long as the grabber lives (the portal session the stream belongs to).
    std::shared_ptr<void> keepAlive;
    // The picture size to ask for (a virtual monitor is made at its consumer's size); none: any.
    std::optional<std::pair<int, int>> size;
};

OpenResult openPipeWireGrabber(const std::shared_ptr<PipeWireConnection>& connection, const PipeWireTarget& target);

// Ends the capture of `node` on the connection, for a compositor that ends a cast by its own
// means (mutter's session was stopped): its grabbers report stopped, with `why`.
void endPipeWireNode(const std::shared_ptr<PipeWireConnection>& connection, std::uint32_t node, const std::string& why);

}  // namespace qm::platform_capture
