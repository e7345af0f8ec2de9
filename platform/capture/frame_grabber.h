// Frames of the X screen: one monitor's area of the root window or one window's client area,
// read with MIT-SHM into a caller's 32-bit BGRA memory. XDamage tells whether anything changed
// since the last frame; the cursor is drawn in (XFixes) when asked. A window is read from its
// composited frame (XComposite, redirected automatically), cropped to the client area.
// A grabber owns its X connection and is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "platform/display/displays.h"

namespace qm::platform_capture {

using Area = platform_display::Rect;

struct CaptureTarget {
    enum class Kind { monitor, window };
    Kind kind = Kind::monitor;
    std::uint32_t id = 0;  // a monitor id (output XID or name atom) or a client window XID
    bool showsCursor = true;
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
    // The captured area in root-window coordinates.
    virtual Area bounds() const = 0;
    // Writes one width() x height() picture to `bgra`, rows `bytesPerRow` apart. The first call
    // always gives a frame.
    virtual GrabOutcome grab(std::uint8_t* bgra, std::size_t bytesPerRow) = 0;
};

enum class OpenError { noDisplay, missingSource, unsupported };

struct OpenResult {
    std::unique_ptr<FrameGrabber> grabber;
    OpenError error = OpenError::noDisplay;  // meaningful when grabber is null
    std::string detail;
};

OpenResult openX11Grabber(const std::string& display, const CaptureTarget& target);

}  // namespace qm::platform_capture
