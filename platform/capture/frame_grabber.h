// Frames of the X screen: one monitor's area of the root window or one window's client area,
// read with MIT-SHM into a caller's 32-bit BGRA memory. XDamage tells whether anything changed
// since the last frame, and its events (with the pointer's moves, XInput2) make the connection's
// descriptor readable, so a caller waits for a change instead of asking; the cursor is drawn in
// (XFixes) when asked. A window is read from its composited frame (XComposite, redirected
// automatically), cropped to the client area.
// A monitor's frame leaves out the windows of a WindowExclusion, read for every frame: the top-level
// windows (redirected to their own pixmaps, XComposite) are composed in stacking order over the
// root's background pixmap (or black), skipping the excluded ones. With nothing excluded it is
// the plain read of the root window.
// A grabber owns its X connection and is used from one thread at a time.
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
    std::uint32_t id = 0;  // a monitor id (output XID or name atom) or a client window XID
    bool showsCursor = true;
    // Windows a monitor's frames leave out; none: nothing is left out.
    std::shared_ptr<const WindowExclusion> exclusion;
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
    // gives a frame once the source has a picture (a grabber never makes one up).
    virtual GrabOutcome grab(std::uint8_t* bgra, std::size_t bytesPerRow) = 0;
    // A descriptor that becomes readable when the source may have something new, so that the
    // caller can sleep until then rather than ask at a fixed rate; -1: ask at the frame rate.
    virtual int changeFd() const { return -1; }
    // Takes in, without waiting, what arrived on changeFd(): true when a grab may give a new
    // picture (or tell that the source stopped). False only once everything that arrived is taken
    // in, so that changeFd() becomes readable again with the next change.
    virtual bool hasChange() { return true; }
    // Whether excluded windows are really left out of the frames (the X server composes windows
    // for us). False for window targets and where the server lacks Composite or RENDER.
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

OpenResult openX11Grabber(const std::string& display, const CaptureTarget& target);

// The members of `windows` that are windows of the X server now (mapped or not); nothing when the
// server cannot be reached.
std::optional<std::set<std::uint32_t>> existingX11Windows(const std::string& display,
                                                          const std::set<std::uint32_t>& windows);

}  // namespace qm::platform_capture
