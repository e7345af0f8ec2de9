/*
 * Moves a viewer's target bitrate by its signs of congestion. pong and keyframeSlowToCross leave
 * findings for the next tick, which cuts or raises the target and sets a new probe;
 * keyframeCrossed cuts it at once. The state has no lock, so calls on one Adaptation must not
 * overlap.
 */
#include "host/sharing/video/bitrate_policy.h"

#include <algorithm>

namespace qm::host::video {

int qualityBitrate(wire::StreamQuality quality) {
    switch (quality) {
        case wire::StreamQuality::automatic: return 12'000'000;
        case wire::StreamQuality::high: return 20'000'000;
        case wire::StreamQuality::balanced: return 8'000'000;
        case wire::StreamQuality::dataSaver: return 3'000'000;
    }
    return initialBitrate;
}

std::size_t sendBudget(int target) {
    // Between the bounds this is a tenth of a second of video: 8'000'000 bits a second give
    // 100'000 bytes.
    if (target >= 10'485'760) return 131'072;
    if (target < 2'621'440) return 32'768;
    return std::size_t(target / 80);
}

double rttThreshold(std::optional<double> floor) {
    if (floor && *floor + 80 >= 160) return *floor + 80;
    return 160;
}

void Adaptation::tick(std::uint64_t now, std::size_t pendingBytes) {
    // A probe still unanswered since the last tick is itself congestion, whatever the last round
    // trip was.
    const bool congested = probe.has_value() || rttMilliseconds.value_or(0) > rttThreshold(floorMilliseconds) ||
                           overBudget(pendingBytes, targetBitrate) || lossSeen || slowKeyframeRate;
    const std::optional<double> keyframeRate = slowKeyframeRate;
    lossSeen = false;
    slowKeyframeRate.reset();
    if (congested) {
        const std::int64_t t = targetBitrate;
        // 12'000'000 falls to 9'000'000; below 2'000'000, three quarters would pass the lowest.
        targetBitrate = 3 * t < 6'000'000 ? lowestBitrate : int(3 * t / 4);
        if (keyframeRate && *keyframeRate < targetBitrate)
            targetBitrate = int(std::max({*keyframeRate, double(t) / 2, double(lowestBitrate)}));
        healthySamples = 0;
    } else if (++healthySamples >= healthyTicksPerStep) {
        targetBitrate = std::int64_t(targetBitrate) + bitrateStep >= highestBitrate ? highestBitrate
                                                                                    : targetBitrate + bitrateStep;
        healthySamples = 0;
    }
    probe = now;
}

void Adaptation::keyframeSlowToCross(double bitsPerSecond) {
    slowKeyframeRate = std::min(slowKeyframeRate.value_or(bitsPerSecond), bitsPerSecond);
}

void Adaptation::keyframeCrossed(double milliseconds) {
    if (!(milliseconds > keyframeCrossingAim)) return;
    // 500 ms gives a factor of 0.8; from 800 ms on it stays at half.
    const double factor = std::max(0.5, keyframeCrossingAim / milliseconds);
    targetBitrate = std::max(lowestBitrate, int(double(targetBitrate) * factor));
    healthySamples = 0;
}

bool Adaptation::pong(std::uint64_t value, std::uint64_t now) {
    // A late answer to an earlier probe doesn't match and is dropped.
    if (!probe || *probe != value || now < value) return false;
    const double rtt = double(now - value) / 1'000'000.0;
    rttMilliseconds = rtt;
    floorMilliseconds = floorMilliseconds ? std::min(*floorMilliseconds, rtt) : rtt;
    probe.reset();
    return true;
}

}  // namespace qm::host::video
