#include "platform/audio/sound_capture.h"

namespace qm::platform_audio {

std::vector<std::vector<float>> deinterleave(const float* samples, std::size_t count, std::uint32_t channels) {
    if (channels == 0) return {};
    const std::size_t frames = count / channels;
    std::vector<std::vector<float>> planar(channels, std::vector<float>(frames));
    for (std::size_t frame = 0; frame < frames; ++frame)
        for (std::uint32_t channel = 0; channel < channels; ++channel)
            planar[channel][frame] = samples[frame * channels + channel];
    return planar;
}

std::uint64_t SoundClock::next(std::uint64_t arrivalMicros, std::size_t frames) {
    const std::uint64_t length = std::uint64_t(frames) * 1'000'000 / rate_;
    const std::uint64_t start = arrivalMicros > length ? arrivalMicros - length : 0;
    const std::uint64_t expected = anchor_ + framesSince_ * 1'000'000 / rate_;
    if (!started_ || start > expected + slack_) {
        // The first block, or a gap (lost blocks, a stalled server): restart from the arrival.
        started_ = true;
        anchor_ = start;
        framesSince_ = 0;
    }
    const std::uint64_t pts = anchor_ + framesSince_ * 1'000'000 / rate_;
    framesSince_ += frames;
    return pts;
}

}  // namespace qm::platform_audio
