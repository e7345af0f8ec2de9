// Frames of the screen, as the window system hands them: one monitor or one window, read into a
// caller's 32-bit BGRA memory, each picture only once something changed (the window system tells
// of changes through a descriptor, so a caller sleeps until one comes instead of asking), the
// pointer drawn in when asked, and a monitor's frames leaving out the windows of a
// WindowExclusion where the window system composes windows for us. Each backend opens its own
// grabbers (the X server's, a compositor's PipeWire streams, wlroots' screen copy); see
// DesktopBackend::openGrabber.
// A grabber is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "platform/capture/window_exclusion.h"
#include "platform/display/displays.h"

namespace qm::platform_capture {

using Area = platform_display::Rect;

struct CaptureTarget {
    enum class Kind { monitor, window };
    Kind kind = Kind::monitor;
    std::uint32_t id = 0;  // a monitor's id or a window's number, as the display list gives them
    bool showsCursor = true;
    // Windows a monitor's frames leave out; none: nothing is left out.
    std::shared_ptr<const WindowExclusion> exclusion;
};

// A picture the window system lends rather than copies: BGRA rows `bytesPerRow` apart (the
// fourth byte of each pixel may be padding), readable while `keep` is held, and left alone by
// the window system until then.
struct LentPicture {
    const std::uint8_t* data = nullptr;
    std::size_t bytesPerRow = 0;
    std::shared_ptr<const void> keep;
};

enum class GrabOutcome {
    frame,    // the memory holds a new picture
    idle,     // nothing changed since the last frame; the memory is untouched
    stopped,  // the monitor or window is gone, or the connection failed; no more frames follow
};

class FrameGrabber {
public:
    virtual ~FrameGrabber() = default;
    // The size of each frame in pixels (even, as the monitor or window was at the start).
    virtual int width() const = 0;
    virtual int height() const = 0;
    // The captured area in the desktop's coordinates (those of the display list and of input).
    virtual Area bounds() const = 0;
    // Writes one width() x height() picture to `bgra`, rows `bytesPerRow` apart. The first call
    // gives a frame once the source has a picture (a grabber never makes one up).
    virtual GrabOutcome grab(std::uint8_t* bgra, std::size_t bytesPerRow) = 0;
    // As grab, but where the picture stands in the window system's own memory as it is to be
    // sent (nothing to draw into it, its bytes in order), that memory is lent in `lent` (its data
    // set) and `bgra` is left untouched. A grabber that cannot lend copies.
    virtual GrabOutcome grabOrLend(std::uint8_t* bgra, std::size_t bytesPerRow, LentPicture& lent) {
        (void)lent;
        return grab(bgra, bytesPerRow);
    }
    // A descriptor that becomes readable when the source may have something new, so that the
    // caller can sleep until then rather than ask at a fixed rate; -1: ask at the frame rate.
    virtual int changeFd() const { return -1; }
    // Takes in, without waiting, what arrived on changeFd(): true when a grab may give a new
    // picture (or tell that the source stopped). False only once everything that arrived is taken
    // in, so that changeFd() becomes readable again with the next change.
    virtual bool hasChange() { return true; }
    // Whether excluded windows are really left out of the frames (or the frames withheld while any
    // would show). False for window targets and where the window system cannot do it.
    virtual bool excludesWindows() const { return false; }
    // Why not, for the log.
    virtual std::string exclusionProblem() const { return "windows cannot be left out of this capture"; }
};

enum class OpenError { noDisplay, missingSource, unsupported };

struct OpenResult {
    std::unique_ptr<FrameGrabber> grabber;
    OpenError error = OpenError::noDisplay;  // meaningful when grabber is null
    std::string detail;
};

}  // namespace qm::platform_capture
