#include "kit/media/picture_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace qm::media {
namespace {

// A picture of noise and hard edges, the hardest case for bands that meet.
std::vector<std::uint8_t> noise(std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    std::uint32_t x = 12345;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = std::uint8_t(x >> 24);
    }
    return out;
}

struct Planes {
    std::vector<std::uint8_t> bytes[3];
    PictureLayout layout;
};

Planes yuv420(int width, int height) {
    Planes p;
    const int strides[3] = {width + 32, (width + 1) / 2 + 16, (width + 1) / 2 + 16};
    const int rows[3] = {height, (height + 1) / 2, (height + 1) / 2};
    p.layout = {width, height, AV_PIX_FMT_YUV420P, {}, {}};
    for (int i = 0; i < 3; ++i) {
        p.bytes[i] = noise(std::size_t(strides[i]) * rows[i]);
        p.layout.planes[i] = p.bytes[i].data();
        p.layout.strides[i] = strides[i];
    }
    return p;
}

// What one thread of the converter's library makes of the same picture.
void oneThread(const PictureLayout& from, const PictureLayout& to) {
    SwsContext* s = sws_getContext(from.width, from.height, from.format, to.width, to.height, to.format, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    std::uint8_t* planes[4] = {};
    for (int i = 0; i < 4; ++i) planes[i] = const_cast<std::uint8_t*>(to.planes[i]);
    sws_scale(s, from.planes, from.strides, 0, from.height, planes, to.strides);
    sws_freeContext(s);
}

// BGRA to YUV 4:2:0 (the encoder's way, scaled or not), on as many threads as the machine gives
// a large picture, and back (the decoder's): the same bytes as one thread's, sizes that do not
// divide into even bands included.
TEST(PictureConverter, ThreadsMakeWhatOneThreadMakes) {
    struct Case {
        int fromWidth, fromHeight, toWidth, toHeight;
    };
    for (const Case c : {Case{1920, 1080, 1920, 1080}, Case{1366, 771, 1366, 771}, Case{1366, 770, 1366, 770},
                         Case{1280, 722, 1280, 722}, Case{1600, 900, 1600, 900}, Case{1918, 1198, 1918, 1198}, Case{2560, 1600, 1280, 800},
                         Case{320, 240, 320, 240}}) {
        SCOPED_TRACE(std::to_string(c.fromWidth) + "x" + std::to_string(c.fromHeight));
        PictureConverter converter;
        // BGRA in, YUV out.
        const int bgraStride = c.fromWidth * 4 + 64;
        const auto bgra = noise(std::size_t(bgraStride) * c.fromHeight);
        const PictureLayout from{c.fromWidth, c.fromHeight, AV_PIX_FMT_BGRA, {bgra.data()}, {bgraStride}};
        auto threaded = yuv420(c.toWidth, c.toHeight), single = yuv420(c.toWidth, c.toHeight);
        ASSERT_TRUE(converter.convert(from, threaded.layout));
        oneThread(from, single.layout);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(threaded.bytes[i], single.bytes[i]) << "plane " << i;

        // YUV in, BGRA out, through the same converter (its context changes with the formats).
        std::vector<std::uint8_t> out(std::size_t(c.toWidth) * 4 * c.toHeight), expected(out.size());
        const PictureLayout toBgra{c.toWidth, c.toHeight, AV_PIX_FMT_BGRA, {out.data()}, {c.toWidth * 4}};
        const PictureLayout expectedBgra{c.toWidth, c.toHeight, AV_PIX_FMT_BGRA, {expected.data()}, {c.toWidth * 4}};
        ASSERT_TRUE(converter.convert(threaded.layout, toBgra));
        oneThread(threaded.layout, expectedBgra);
        std::size_t differ = 0, first = out.size();
        for (std::size_t i = 0; i < out.size(); ++i)
            if (out[i] != expected[i] && differ++ == 0) first = i;
        EXPECT_EQ(differ, 0u) << "the first at row " << first / (std::size_t(c.toWidth) * 4) << " of " << c.toHeight;
    }
    EXPECT_EQ(PictureConverter::threadsFor(AV_PIX_FMT_BGRA, 320, 240), 1);
    EXPECT_EQ(PictureConverter::threadsFor(AV_PIX_FMT_YUV420P, 1920, 1080), 1);
    EXPECT_EQ(PictureConverter::threadsFor(AV_PIX_FMT_BGRA, 1920, 1080),
              std::clamp(int(std::thread::hardware_concurrency()), 1, 8));
}

TEST(PictureConverter, RefusesWhatCannotBeConverted) {
    PictureConverter converter;
    std::vector<std::uint8_t> bytes(64 * 64 * 4);
    const PictureLayout bgra{64, 64, AV_PIX_FMT_BGRA, {bytes.data()}, {64 * 4}};
    const PictureLayout empty{0, 0, AV_PIX_FMT_YUV420P, {bytes.data(), bytes.data(), bytes.data()}, {64, 32, 32}};
    EXPECT_FALSE(converter.convert(bgra, empty));
    const PictureLayout none{64, 64, AV_PIX_FMT_NONE, {bytes.data()}, {64 * 4}};
    EXPECT_FALSE(converter.convert(none, bgra));
}

}  // namespace
}  // namespace qm::media
