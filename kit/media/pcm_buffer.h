// Uncompressed audio: 32-bit float samples, one array per channel (not interleaved).
// Stands where the platform's PCM buffers and formats stood. Plain values; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::media {

struct PcmFormat {
    double sampleRate = 48'000;
    std::uint32_t channels = 2;
    friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

struct PcmBuffer {
    PcmFormat format;
    std::vector<std::vector<float>> channels;  // `format.channels` arrays of equal length

    static PcmBuffer silence(PcmFormat format, std::size_t frames) {
        return PcmBuffer{format, std::vector<std::vector<float>>(format.channels, std::vector<float>(frames))};
    }
    std::size_t frameLength() const { return channels.empty() ? 0 : channels.front().size(); }
};

}  // namespace qm::media
