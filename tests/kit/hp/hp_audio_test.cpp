// The audio format's constants and its decoder on a zero-filled ELD frame.
#include <gtest/gtest.h>

#include <algorithm>

#include "kit/hp/hp_audio.h"
#include "kit/media/aac_codec.h"

namespace qm::hp {
namespace {

TEST(HPAudio, ConfigAndSilentFrame) {
    EXPECT_EQ(HPAudio::payloadType, 101);
    EXPECT_EQ(HPAudio::framesPerPacket, 480u);
    // The configuration built from the format has to match the constant byte for byte, since the
    // decoder below is set up from that constant.
    EXPECT_EQ(media::audioSpecificConfig(media::AACFormat::eld(480), HPAudio::sampleRate, 2),
              media::Bytes(HPAudio::audioSpecificConfig.begin(), HPAudio::audioSpecificConfig.end()));
    auto decoder = HPAudio::decoder(HPAudio::audioSpecificConfig);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->pcmFormat(), (media::PcmFormat{48000.0, 2}));
    // 64 zero bytes still decode as a full packet: 480 samples in both channels, which is 10 ms at
    // 48 kHz, all exactly zero.
    const std::vector<std::uint8_t> frame(64, 0);
    const auto pcm = decoder->decode(frame);
    ASSERT_TRUE(pcm);
    ASSERT_EQ(pcm->channels.size(), 2u);
    EXPECT_EQ(pcm->frameLength(), 480u);
    for (const auto& channel : pcm->channels)
        EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float s) { return s == 0.0f; }));
}

}  // namespace
}  // namespace qm::hp
