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
// Monitor ids are RandR's (the output's XID, or the monitor's name atom when it has no output),
// window numbers client window XIDs, areas in root-window pixels. A grabber owns its X
// connection and is used from one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/capture/frame_grabber.h"

namespace qm::platform_capture {

OpenResult openX11Grabber(const std::string& display, const CaptureTarget& target);

// The members of `windows` that are windows of the X server now (mapped or not); nothing when the
// server cannot be reached.
std::optional<std::set<std::uint32_t>> existingX11Windows(const std::string& display,
                                                          const std::set<std::uint32_t>& windows);

}  // namespace qm::platform_capture
