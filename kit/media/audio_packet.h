// The body of an audio record: an 8-byte big-endian presentation time in microseconds followed
// by one AAC access unit. Stateless functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::media::AudioPacket {

struct Decoded {
    std::uint64_t pts = 0;
    std::vector<std::uint8_t> aac;
};

std::vector<std::uint8_t> encode(std::uint64_t pts, std::span<const std::uint8_t> aac);

// Nothing when the body is shorter than the time plus one byte of audio.
std::optional<Decoded> decode(std::span<const std::uint8_t> body);

}  // namespace qm::media::AudioPacket
