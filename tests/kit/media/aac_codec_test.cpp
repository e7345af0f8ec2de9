/*
 * Sends generated sine tones through the AAC encoder, the packet framing and the decoder and
 * measures what comes back; framing and configuration bytes are also checked on their own. The
 * encoder carries samples over between calls and may return no packet or several, so the tests
 * feed consecutive slices of one tone and gather the packets in order. The decoder is set up from
 * the encoder's cookie or from the format alone. Refusals show as empty optionals or empty packet
 * lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kit/media/aac_codec.h"
#include "kit/media/audio_packet.h"

namespace qm::media {
namespace {

TEST(MediaAudioPacket, BytesAndShortBodies) {
    const Bytes one{0xaa};
    const Bytes packet = AudioPacket::encode(1, one);
    // The time stamp takes eight bytes, highest first, and the audio follows with no length field.
    EXPECT_EQ(packet, (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0xaa}));
    auto d = AudioPacket::decode(packet);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pts, 1u);
    EXPECT_EQ(d->aac, one);
    // Eight bytes are a header with no audio behind it, which is refused as well.
    EXPECT_FALSE(AudioPacket::decode(std::span(packet).first(8)));
    EXPECT_FALSE(AudioPacket::decode({}));
    // Positions count from the start of the slice.
    const Bytes wider{0x77, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
    d = AudioPacket::decode(std::span(wider).subspan(1));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pts, 0x0102030405060708u);
    EXPECT_EQ(d->aac, (Bytes{0x09, 0x0a}));
}

TEST(MediaAACFormat, Equality) {
    EXPECT_EQ(AACFormat::eld(480), AACFormat::eld(480));
    EXPECT_NE(AACFormat::eld(480), AACFormat::eld(512));
    EXPECT_NE(AACFormat::eld(480), AACFormat::lc());
    EXPECT_EQ(AACFormat::lc(), AACFormat::lc());
}

TEST(MediaAACFormat, AudioSpecificConfig) {
    // In bits 0x11 0x90 is 00010 0011 0010 000: object type 2, rate index 3 for 48 kHz, two
    // channels, then three zero flags. At 44.1 kHz mono the index is 4 and the channel field 1.
    EXPECT_EQ(audioSpecificConfig(AACFormat::lc(), 48000, 2), (Bytes{0x11, 0x90}));
    EXPECT_EQ(audioSpecificConfig(AACFormat::lc(), 44100, 1), (Bytes{0x12, 0x08}));
    // Object type 39 through the escape, 48 kHz, stereo, 480 frames, no extensions.
    EXPECT_EQ(audioSpecificConfig(AACFormat::eld(480), 48000, 2), (Bytes{0xf8, 0xe6, 0x50, 0x00}));
    EXPECT_FALSE(audioSpecificConfig(AACFormat::eld(256), 48000, 2));
    EXPECT_FALSE(audioSpecificConfig(AACFormat::lc(), 48000, 7));
    EXPECT_FALSE(audioSpecificConfig(AACFormat::lc(), NAN, 2));
}

// `start` counts from the beginning of the whole tone, not of the buffer, so slices made with a
// rising `start` join without a jump in phase. Each channel gets the same wave.
PcmBuffer tone(PcmFormat format, std::size_t start, std::size_t frames, double hz = 1000, float amplitude = 0.5f) {
    PcmBuffer b = PcmBuffer::silence(format, frames);
    for (std::size_t ch = 0; ch < format.channels; ++ch)
        for (std::size_t i = 0; i < frames; ++i)
            b.channels[ch][i] =
                amplitude * float(std::sin(2 * std::numbers::pi * hz * double(start + i) / format.sampleRate));
    return b;
}

// Needs a `count` above zero and `from + count` within the vector; the caller asserts the decoded
// length first.
double rms(const std::vector<float>& v, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(count));
}

TEST(MediaAAC, OneSecondOfToneComesBackWithinOneDecibel) {
    const PcmFormat format{48000, 2};
    auto encoder = AACEncoder::create(48000, 2, 128'000, AACFormat::lc());
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->magicCookie());
    auto decoder = AACDecoder::create(48000, 2, AACFormat::lc(), *encoder->magicCookie());
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->pcmFormat(), format);

    // Captured audio comes in buffers shorter than one packet; 480-frame buffers exercise the carry-over.
    std::vector<Bytes> packets;
    for (std::size_t at = 0; at < 48000; at += 480) {
        auto out = encoder->encode(tone(format, at, 480));
        packets.insert(packets.end(), out.begin(), out.end());
    }
    // 48000 frames fill 46 packets of 1024, and nothing drains the encoder at the end, so the
    // bound leaves room for two held back. Even 44 packets decode to 45056 samples, more than the
    // 42496 the measurement needs.
    EXPECT_GE(packets.size(), 44u);
    std::vector<std::vector<float>> decoded(2);
    for (const Bytes& p : packets) {
        EXPECT_FALSE(p.empty());
        auto wire = AudioPacket::decode(AudioPacket::encode(0, p));
        ASSERT_TRUE(wire);
        auto pcm = decoder->decode(wire->aac);
        ASSERT_TRUE(pcm);
        ASSERT_EQ(pcm->channels.size(), 2u);
        for (int ch = 0; ch < 2; ++ch) decoded[ch].insert(decoded[ch].end(), pcm->channels[ch].begin(), pcm->channels[ch].end());
    }
    // A sine of amplitude 0.5 has an RMS of about 0.354, so one decibel either way allows roughly
    // 0.315 to 0.397. The window of 38400 samples holds 800 periods of 48 samples.
    const double input = 0.5 / std::sqrt(2.0);
    // Skip the codec's start-up delay (two packets) and measure a whole number of periods.
    ASSERT_GT(decoded[0].size(), 4096u + 38400u);
    for (int ch = 0; ch < 2; ++ch) {
        const double db = 20 * std::log10(rms(decoded[ch], 4096, 38400) / input);
        EXPECT_LT(std::abs(db), 1.0) << "channel " << ch << ": " << db << " dB";
    }
}

TEST(MediaAAC, ShortInputWaitsForMore) {
    const PcmFormat format{48000, 1};
    auto encoder = AACEncoder::create(48000, 1, 64'000, AACFormat::lc());
    ASSERT_TRUE(encoder);
    // Two buffers of 100 frames stay below the 1024 of a packet, so both calls return nothing and
    // the samples wait.
    EXPECT_TRUE(encoder->encode(tone(format, 0, 100)).empty());
    EXPECT_TRUE(encoder->encode(tone(format, 100, 100)).empty());
    std::size_t count = 0;
    // Four more buffers bring the total to 4296 frames, enough for four packets; asking for two
    // allows for the encoder's delay.
    for (std::size_t at = 200; at < 200 + 4096; at += 1024) count += encoder->encode(tone(format, at, 1024)).size();
    EXPECT_GE(count, 2u);
    // A buffer of the wrong shape is refused rather than mixed into the stream.
    EXPECT_TRUE(encoder->encode(tone(PcmFormat{48000, 2}, 0, 4096)).empty());
}

TEST(MediaAAC, EldEncoderIsUnavailableButTheDecoderWorks) {
    EXPECT_FALSE(AACEncoder::create(48000, 2, 64'000, AACFormat::eld(480)));
    EXPECT_FALSE(AACEncoder::create(12345.5, 2, 64'000, AACFormat::lc()));
    EXPECT_FALSE(AACEncoder::create(48000, 0, 64'000, AACFormat::lc()));
    auto eld = AACDecoder::create(48000, 2, AACFormat::eld(480), std::nullopt);
    ASSERT_TRUE(eld);
    EXPECT_TRUE(AACDecoder::create(48000, 1, AACFormat::eld(512), std::nullopt));
    EXPECT_FALSE(AACDecoder::create(48000, 2, AACFormat::eld(100), std::nullopt));
    const Bytes junk{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    auto out = eld->decode(junk);
    // Either a refusal or an empty buffer will do, but junk must not turn into samples.
    EXPECT_TRUE(!out || out->frameLength() == 0);
}

TEST(MediaAAC, GarbageIsRefusedAndDecodingGoesOn) {
    const PcmFormat format{48000, 2};
    auto encoder = AACEncoder::create(48000, 2, 128'000, AACFormat::lc());
    ASSERT_TRUE(encoder);
    // A decoder set up without the cookie derives the same configuration.
    auto decoder = AACDecoder::create(48000, 2, AACFormat::lc(), std::nullopt);
    ASSERT_TRUE(decoder);
    std::vector<Bytes> packets;
    for (std::size_t at = 0; at < 8192; at += 1024) {
        auto out = encoder->encode(tone(format, at, 1024));
        packets.insert(packets.end(), out.begin(), out.end());
    }
    ASSERT_GE(packets.size(), 4u);
    // Empty and junk input come before the first real packet, so the loop below shows that neither
    // spoils the decoder for what follows.
    EXPECT_FALSE(decoder->decode({}));
    const Bytes junk{0xff, 0xf1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto bad = decoder->decode(junk);
    EXPECT_TRUE(!bad || bad->frameLength() == 0);
    std::size_t frames = 0;
    for (const Bytes& p : packets) {
        auto pcm = decoder->decode(p);
        ASSERT_TRUE(pcm);
        EXPECT_LE(pcm->frameLength(), 2048u);
        frames += pcm->frameLength();
    }
    // Single calls may return up to 2048 frames, so the exact figure of 1024 a packet is asked of
    // the sum alone.
    EXPECT_EQ(frames, packets.size() * 1024);
}

}  // namespace
}  // namespace qm::media
