// Compressed media a peer sends, decoded as the receiving side does. The first byte picks the
// stream: H.264 video, HEVC video or AAC audio. The rest is a run of records, each behind a
// 2-byte big-endian length. Video records are packet bodies; each one that parses is taken as
// the picked codec, goes through one depacketizer in order and its samples into one decoder.
// For audio, a second byte picks the decoder's set-up (flavour, rate, channels, and whether the
// first record is the configuration cookie); the records are audio packet bodies whose access
// units go into one decoder. Pictures and audio must come out in the shape they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

extern "C" {
#include <libavutil/log.h>
}

#include "kit/media/aac_codec.h"
#include "kit/media/audio_packet.h"
#include "kit/media/video_decoder.h"
#include "kit/media/video_depacketizer.h"
#include "kit/media/video_packet.h"

using namespace qm::media;

namespace {

// A few pictures or access units are enough to reach every state; more only slows the run.
constexpr int maxRecords = 12;

void check(bool ok) {
    if (!ok) std::abort();
}

std::optional<std::span<const std::uint8_t>> nextRecord(std::span<const std::uint8_t>& rest) {
    if (rest.size() < 2) return std::nullopt;
    std::size_t length = (std::size_t{rest[0]} << 8) | rest[1];
    rest = rest.subspan(2);
    if (length > rest.size()) length = rest.size();
    auto body = rest.first(length);
    rest = rest.subspan(length);
    return body;
}

void video(VideoPacket::Codec codec, std::span<const std::uint8_t> rest) {
    VideoDepacketizer depacketizer;
    VideoDecoder decoder;
    for (int i = 0; i < maxRecords; ++i) {
        auto body = nextRecord(rest);
        if (!body) break;
        auto packet = VideoPacket::parse(*body);
        if (!packet) continue;
        packet->codec = codec;
        auto sample = depacketizer.sampleBuffer(*packet, false);
        if (!sample || !*sample) continue;
        auto pictures = decoder.decode(**sample);
        if (!pictures) continue;
        for (const PixelBuffer& p : *pictures) {
            check(p.width() > 0 && p.height() > 0 && p.bytesPerRow() == std::size_t(p.width()) * 4);
            (void)p.pixel(p.width() - 1, p.height() - 1);
        }
    }
}

void audio(std::uint8_t setup, std::span<const std::uint8_t> rest) {
    const AACFormat formats[] = {AACFormat::lc(), AACFormat::eld(480), AACFormat::eld(512), AACFormat::lc()};
    const AACFormat format = formats[setup & 3];
    const double rate = (setup & 4) ? 44100 : 48000;
    const std::uint32_t channels = (setup & 8) ? 1 : 2;
    std::optional<std::span<const std::uint8_t>> cookie;
    if (setup & 16) {
        cookie = nextRecord(rest);
        if (!cookie) return;
    }
    auto decoder = AACDecoder::create(rate, channels, format, cookie);
    if (!decoder) return;
    for (int i = 0; i < maxRecords; ++i) {
        auto body = nextRecord(rest);
        if (!body) break;
        auto packet = AudioPacket::decode(*body);
        if (!packet) continue;
        auto pcm = decoder->decode(packet->aac);
        if (!pcm) continue;
        check(pcm->format == decoder->pcmFormat() && pcm->channels.size() == channels);
        for (const auto& ch : pcm->channels) check(ch.size() == pcm->frameLength() && ch.size() <= 2048);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    if (size < 2) return 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: video(VideoPacket::Codec::h264, rest); break;
        case 1: video(VideoPacket::Codec::hevc, rest); break;
        default: audio(rest[0], rest.subspan(1)); break;
    }
    return 0;
}
