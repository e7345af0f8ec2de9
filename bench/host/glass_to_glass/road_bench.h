// The glass-to-glass bench on a road away from home (away_road.h): for each desktop and path, a
// phone's session (HEVC, 1280x720) from the far end of a shaped link, measured in turns with two
// bare pipelines over the same link: one at the fixed bitrate that fits it (0.8 of what the
// kernel's TCP carries over it, at most the host's 12 Mbit/s) and one at the host's starting
// 12 Mbit/s. Or, instead of the picture: a tap's round trip until its effect is in the picture,
// the console's echo, a file to the phone and from it
// beside the kernel's TCP over the same link, or the picture held for minutes without the
// baselines (on poor_mobile: whether the session holds and the picture keeps moving).
#pragma once

#include "bench/host/glass_to_glass/away_road.h"

#include <chrono>
#include <vector>

namespace qm::bench::glass {

struct RoadBench {
    bool x11 = true, wayland = false;
    RoadPlan plan;
    std::vector<RoadPath> paths;
    std::chrono::seconds length{20};
    int refresh = 0;  // the Wayland screen's (0: the compositor's 60 Hz)
    enum class Part { picture, tap, console, files, hold } part = Part::picture;
    std::size_t fileBytes = 200'000'000;
    // The phone on the private path asks for its video as datagrams, as a phone that reads them.
    bool datagrams = false;
};

void benchOnRoad(const RoadBench& bench);

}  // namespace qm::bench::glass
