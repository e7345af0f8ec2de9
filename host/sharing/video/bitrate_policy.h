// The numbers of video bitrate adaptation: the target of each quality, a viewer's send budget,
// and one adaptation tick of a viewer on automatic quality. Pure functions; any thread.
#pragma once

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/wire/screen_types.h"

namespace qm::host::video {

inline constexpr int initialBitrate = 12'000'000;
inline constexpr int lowestBitrate = 1'500'000;
inline constexpr int highestBitrate = 20'000'000;
inline constexpr int bitrateStep = 750'000;
inline constexpr int healthyTicksPerStep = 4;
// A key frame should cross the road within this, its picture held meanwhile.
inline constexpr double keyframeCrossingAim = 400;
// What the first key frame a stream viewer is sent (at its start, or as it resumes) may take on
// top of that: the transport under it is then in its own start, its window growing from ten
// segments by doubling each round trip, about five round trips of a phone's network (60-80 ms)
// for a key frame of 300 KB. That wait is not the road's, nor is it counted in the key frame's
// rate.
inline constexpr double transportStartAllowance = 400;
// Looks at a key frame on its way no further apart than this (the pictures behind it, a few a
// second at least) time its crossing by the look that finds it arrived.
inline constexpr std::chrono::milliseconds closeLooks{250};
// A datagram viewer's key frame has reached it once no more than this of its video is still on
// the stream unacknowledged (the few small pictures after it sent last).
inline constexpr std::size_t keyframeTailInFlight = 16 * 1024;
// The longest a key frame still crossing keeps the allowance for itself and the pictures right
// behind it in a viewer's send budget, should the channel never show it arrive (360 KB at the
// lowest target takes about two seconds).
inline constexpr double keyframeAllowanceLimit = 4000;

int qualityBitrate(wire::StreamQuality quality);

// Bytes of video a viewer may have queued before it counts as behind.
std::size_t sendBudget(int targetBitrate);
inline bool overBudget(std::size_t pendingBytes, int targetBitrate) { return pendingBytes > sendBudget(targetBitrate); }

// The round trip above which a viewer counts as congested, in milliseconds.
double rttThreshold(std::optional<double> floorMilliseconds);

struct Adaptation {
    int targetBitrate = initialBitrate;
    int healthySamples = 0;
    std::optional<std::uint64_t> probe;       // the uptime sent in the unanswered ping
    std::optional<double> rttMilliseconds;
    std::optional<double> floorMilliseconds;
    // Pictures the viewer lost since the last tick (a datagram viewer asking for a key frame):
    // the next tick counts as congested.
    bool lossSeen = false;
    // A stream viewer's key frame took longer than the aim to cross since the last tick, or has
    // been on its way for longer, the stream crossing at this many bits a second meanwhile: the
    // next tick counts as congested, and the target falls toward that rate (to half at most). A
    // still screen loads the road only at its key frames, so this is the only sign of a road that
    // now carries less.
    std::optional<double> slowKeyframeRate;

    // One tick at uptime `now` (nanoseconds) with the channel's queued video bytes; a new probe
    // is outstanding afterwards and the loss seen is cleared.
    void tick(std::uint64_t now, std::size_t pendingBytes);
    // Notes a key frame slow to cross (see slowKeyframeRate); the lowest rate of a tick counts.
    void keyframeSlowToCross(double bitsPerSecond);
    // A key frame took `milliseconds` to leave the stream's backlog: longer than the aim, the
    // target falls by as much (to half at most), as the next key frame's size follows it.
    void keyframeCrossed(double milliseconds);
    // The answer to a probe; false (and nothing changes) unless it answers the outstanding one.
    bool pong(std::uint64_t value, std::uint64_t now);
};

}  // namespace qm::host::video
