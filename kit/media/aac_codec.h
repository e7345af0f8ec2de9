// AAC encoding of captured PCM audio and decoding of received AAC access units, over
// libavcodec's AAC codec. Packets are bare access units; the cookie is the AudioSpecificConfig.
// Each encoder and decoder is used by one thread at a time; neither locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kit/media/pcm_buffer.h"

namespace qm::media {

using Bytes = std::vector<std::uint8_t>;

// The AAC flavour: Enhanced Low Delay with its frames per packet, or Low Complexity.
struct AACFormat {
    enum class Kind { eld, lc };
    Kind kind = Kind::lc;
    std::uint32_t framesPerPacket = 0;  // meaningful for eld only

    static AACFormat eld(std::uint32_t framesPerPacket) { return AACFormat{Kind::eld, framesPerPacket}; }
    static AACFormat lc() { return AACFormat{Kind::lc, 0}; }

    friend bool operator==(const AACFormat& a, const AACFormat& b) {
        return a.kind == b.kind && (a.kind == Kind::lc || a.framesPerPacket == b.framesPerPacket);
    }
};

// The AudioSpecificConfig for a flavour, rate and channel count; nothing when AAC cannot
// describe them (ELD takes 480 or 512 frames per packet; 1-6 or 8 channels).
std::optional<Bytes> audioSpecificConfig(AACFormat format, double sampleRate, std::uint32_t channels);

class AACEncoder {
public:
    // Nothing when the codec cannot be set up; ELD encoding is not available on this system.
    static std::unique_ptr<AACEncoder> create(double sampleRate, std::uint32_t channels, int bitrate,
                                              AACFormat format);
    ~AACEncoder();
    AACEncoder(const AACEncoder&) = delete;
    AACEncoder& operator=(const AACEncoder&) = delete;

    // Queues the audio and returns every AAC packet finished so far, in order. Audio short of a
    // whole packet waits for later calls. A buffer of another channel count is ignored.
    std::vector<Bytes> encode(const PcmBuffer& buffer);

    const std::optional<Bytes>& magicCookie() const { return magicCookie_; }
    const PcmFormat& pcmFormat() const { return pcmFormat_; }

private:
    struct Impl;
    AACEncoder(PcmFormat pcmFormat, std::unique_ptr<Impl> impl, std::optional<Bytes> cookie);

    PcmFormat pcmFormat_;
    std::unique_ptr<Impl> impl_;
    std::optional<Bytes> magicCookie_;
};

class AACDecoder {
public:
    // Without a cookie the configuration is derived from the format, rate and channel count.
    static std::unique_ptr<AACDecoder> create(double sampleRate, std::uint32_t channels, AACFormat format,
                                              std::optional<std::span<const std::uint8_t>> magicCookie);
    ~AACDecoder();
    AACDecoder(const AACDecoder&) = delete;
    AACDecoder& operator=(const AACDecoder&) = delete;

    // The audio of one access unit (possibly no frames), or nothing when it cannot be decoded
    // into `pcmFormat`. Packets must come in stream order.
    std::optional<PcmBuffer> decode(std::span<const std::uint8_t> aac);

    const PcmFormat& pcmFormat() const { return pcmFormat_; }

private:
    struct Impl;
    AACDecoder(PcmFormat pcmFormat, std::unique_ptr<Impl> impl);

    PcmFormat pcmFormat_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::media
