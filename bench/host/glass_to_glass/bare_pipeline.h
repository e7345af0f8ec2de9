// The bare pipelines the glass-to-glass bench measures the host against: what one would assemble
// from the desktop's own capture and FFmpeg on this machine, with the host's encoder settings, into
// the same reader (picture_reader.h). On X11 an XShm grab of the root window at 60 Hz; on GNOME's
// Wayland a pw_stream of a screen cast of its own (BarePipeWire); on sway a screen-copy client
// (BareScreencopy).
#pragma once

#include "bench/host/glass_to_glass/away_road.h"
#include "bench/host/glass_to_glass/pattern_screen.h"
#include "bench/host/glass_to_glass/picture_reader.h"
#include "bench/host/glass_to_glass/screen_casts.h"
#include "tests/support/sway_session.h"
#include "tests/support/wayland_session.h"

#include <chrono>
#include <string>

namespace qm::bench::glass {

// The bare pipeline: XShm grab at 60 Hz → swscale → encoder; its pictures go to a reader thread.
// Every bare pipeline here encodes under a cap of `rate` bits a second; on a road away from home
// its pictures cross the road's link to the reader, and the road's events run while it is measured.
Figures barePipeline(const std::string& display, bool h264, int width, int height, const Stamps& stamps,
                     Drawer& drawer, std::chrono::seconds warmUp, std::chrono::seconds length, int rate = bitrate,
                     AwayRoad* road = nullptr);

// The bare Wayland pipeline on a screen cast of its own: a plain pw_stream into swscale and the
// encoder (BarePipeWire), its pictures to a reader thread as in the X11 bare pipeline.
// A round whose stream brought no picture at all is measured once more: mutter 43 at times sends
// its other casts nothing for some seconds after a remote-desktop session of the host's ended, and
// the baseline is the pipeline's, not that pause's. The row says so.
Figures bareWayland(qm::bench::ScreenCast& cast, const qm::test::WaylandSession& session, bool h264, int width,
                    int height, const Stamps& stamps, const std::vector<std::uint8_t>& reference, pid_t compositor,
                    std::chrono::seconds warmUp, std::chrono::seconds length, int rate = bitrate,
                    AwayRoad* road = nullptr);

// The bare wlroots pipeline: a screen-copy client of its own into swscale and the encoder
// (BareScreencopy), its pictures to a reader thread as in the other bare pipelines.
Figures bareSway(const qm::test::SwaySession& session, bool h264, int width, int height, const Stamps& stamps,
                 const std::vector<std::uint8_t>& reference, pid_t compositor, std::chrono::seconds warmUp,
                 std::chrono::seconds length);

}  // namespace qm::bench::glass
