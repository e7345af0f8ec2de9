// The framebuffer, the persistent inflater and the ZRLE tile decoder.
#include <gtest/gtest.h>

#include <numeric>

#include "kit/rfb/framebuffer.h"
#include "kit/rfb/inflater.h"
#include "kit/coding/rfb_error.h"
#include "kit/rfb/zrle.h"
#include "tests/kit/rfb/deflater.h"
#include "tests/kit/rfb/rfb_test_support.h"

namespace qm::rfb {
namespace {

using test::concat;
using test::hex;

Bytes bytesOf(ByteView v) { return Bytes(v.begin(), v.end()); }

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

std::string protocolText(const std::function<void()>& f) {
    try {
        f();
    } catch (const RFBError& e) {
        EXPECT_EQ(e.kind, RFBError::Kind::protocolError);
        return e.text;
    }
    return "no error";
}

TEST(Inflater, ContinuesOneStreamAcrossCallsAndASplitHeader) {
    test::Deflater deflater;
    const Bytes first = pattern(100000), second = pattern(300);
    const Bytes a = deflater.push(first), b = deflater.push(second);
    Inflater inflater;
    EXPECT_TRUE(inflater.inflate(ByteView(a.data(), 1), 1 << 20).empty());  // half the header
    EXPECT_EQ(bytesOf(inflater.inflate(ByteView(a).subspan(1), 1 << 20)), first);
    EXPECT_EQ(bytesOf(inflater.inflate(b, 1 << 20)), second);
    EXPECT_TRUE(inflater.inflate({}, 100).empty());
}

TEST(Inflater, OutputIsBoundedByTheLimit) {
    const Bytes data = pattern(70000);
    {
        test::Deflater d;
        Inflater inflater;
        EXPECT_EQ(bytesOf(inflater.inflate(d.push(data), data.size())), data);
    }
    test::Deflater d;
    Inflater inflater;
    const Bytes compressed = d.push(data);
    EXPECT_EQ(protocolText([&] { inflater.inflate(compressed, data.size() - 1); }), "Decompressed data is too large");
}

TEST(Inflater, RejectsDataThatIsNotDeflate) {
    Inflater inflater;
    EXPECT_EQ(protocolText([&] { inflater.inflate(hex("78 9C FF FF FF FF"), 1000); }), "zlib data error");
}

struct Tile {
    int x, y, w, h;
};

// A 3-byte pixel of colour index i for a tile: blue i, green 2i, red 3i.
Bytes cpixel(std::uint8_t i) { return {i, std::uint8_t(i * 2), std::uint8_t(i * 3)}; }

TEST(ZRLE, TilesRunLeftToRightThenDownAndCarryTheirSubencodings) {
    // A 100 x 70 rectangle is four tiles of 64x64, 36x64, 64x6, 36x6; each tile here is solid in
    // its own colour, so the order shows in the pixels.
    Bytes data;
    for (std::uint8_t i = 1; i <= 4; ++i) data = concat({data, {1}, cpixel(i)});
    Framebuffer fb(120, 80);
    decodeZRLE(data, fb, 10, 5, 100, 70);
    const Tile tiles[] = {{10, 5, 64, 64}, {74, 5, 36, 64}, {10, 69, 64, 6}, {74, 69, 36, 6}};
    for (std::uint8_t i = 0; i < 4; ++i) {
        const auto& t = tiles[i];
        const Framebuffer::Pixel colour{std::uint8_t(i + 1), std::uint8_t((i + 1) * 2), std::uint8_t((i + 1) * 3)};
        EXPECT_EQ(fb.pixel(t.x, t.y), colour) << int(i);
        EXPECT_EQ(fb.pixel(t.x + t.w - 1, t.y + t.h - 1), colour) << int(i);
    }
    EXPECT_EQ(fb.pixel(9, 5), Framebuffer::Pixel{});
    EXPECT_EQ(fb.pixel(110, 75), Framebuffer::Pixel{});
    EXPECT_EQ(fb.pixels()[(5 * 120 + 10) * 4 + 3], 255);  // alpha set on written pixels
    EXPECT_EQ(fb.readiness(), Framebuffer::Readiness::decoding);
}

TEST(ZRLE, PalettesAndRuns) {
    // One 4 x 2 tile per case; the expected picture as colour indices (0 = black).
    struct Case {
        const char* name;
        Bytes data;
        std::vector<std::uint8_t> picture;
    };
    const Case cases[] = {
        {"raw", concat({{0}, cpixel(1), cpixel(2), cpixel(3), cpixel(4), cpixel(5), cpixel(6), cpixel(7), cpixel(8)}),
         {1, 2, 3, 4, 5, 6, 7, 8}},
        // Palette of 2: one bit per index, each row starting on a fresh byte.
        {"palette 2", concat({{2}, cpixel(1), cpixel(2), {0b01100000, 0b10010000}}), {1, 2, 2, 1, 2, 1, 1, 2}},
        // Palette of 3: two bits per index.
        {"palette 3", concat({{3}, cpixel(1), cpixel(2), cpixel(3), {0b00011000, 0b10010000}}), {1, 2, 3, 1, 3, 2, 1, 1}},
        // Palette of 5: four bits per index.
        {"palette 5", concat({{5}, cpixel(1), cpixel(2), cpixel(3), cpixel(4), cpixel(5), {0x01, 0x23, 0x44, 0x00}}),
         {1, 2, 3, 4, 5, 5, 1, 1}},
        {"plain RLE", concat({{128}, cpixel(1), {2}, cpixel(2), {4}}), {1, 1, 1, 2, 2, 2, 2, 2}},
        // Palette RLE of 2: a single pixel, then a run of 7.
        {"palette RLE", concat({{130}, cpixel(1), cpixel(2), {0x01, 0x80, 6}}), {2, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        Framebuffer fb(4, 2);
        decodeZRLE(c.data, fb, 0, 0, 4, 2);
        for (int i = 0; i < 8; ++i) {
            const std::uint8_t v = c.picture[std::size_t(i)];
            EXPECT_EQ(fb.pixel(i % 4, i / 4), (Framebuffer::Pixel{v, std::uint8_t(v * 2), std::uint8_t(v * 3)}))
                << c.name << " pixel " << i;
        }
    }
}

TEST(ZRLE, LongRunsAddTheirLengthBytes) {
    // In a 64 x 9 tile: a run of 1 + 255 + 255 + 10 = 521 pixels, then 55 of another colour.
    Framebuffer fb(64, 9);
    const Bytes data = concat({{128}, cpixel(1), {255, 255, 10}, cpixel(2), {54}});
    decodeZRLE(data, fb, 0, 0, 64, 9);
    EXPECT_EQ(fb.pixel(8, 8), (Framebuffer::Pixel{1, 2, 3}));   // pixel 520
    EXPECT_EQ(fb.pixel(9, 8), (Framebuffer::Pixel{2, 4, 6}));   // pixel 521
    EXPECT_EQ(fb.pixel(63, 8), (Framebuffer::Pixel{2, 4, 6}));
}

TEST(ZRLE, MalformedTilesFailWithTheirTexts) {
    struct Case {
        Bytes data;
        const char* text;
    };
    const Case cases[] = {
        {concat({{3}, cpixel(1), cpixel(2), cpixel(3), {0b11000000, 0}}), "ZRLE palette index"},
        {{129}, "ZRLE subencoding 129"},
        {{17}, "ZRLE subencoding 17"},
        {concat({{128}, cpixel(1), {8}}), "ZRLE run overflow"},
        {concat({{130}, cpixel(1), cpixel(2), {0x02}}), "ZRLE palette RLE"},
        {concat({{130}, cpixel(1), cpixel(2), {0x81, 8}}), "ZRLE palette RLE"},
    };
    for (const auto& c : cases) {
        Framebuffer fb(4, 2);
        EXPECT_EQ(protocolText([&] { decodeZRLE(c.data, fb, 0, 0, 4, 2); }), c.text);
    }
    Framebuffer fb(4, 2);
    for (const Bytes& cut : {Bytes{}, concat({{1}, {1, 2}}), concat({{0}, cpixel(1)})})
        EXPECT_THROW(decodeZRLE(cut, fb, 0, 0, 4, 2), ZRLETruncated);
}

TEST(Framebuffer, ReadinessAndSnapshots) {
    Framebuffer fb(2, 2);
    EXPECT_FALSE(fb.makeImage(true));
    auto partial = fb.makeImage(false);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->pixel(1, 1).alpha, 0);

    fb.finishUpdate();  // nothing decoded yet: still not a frame
    EXPECT_FALSE(fb.makeImage(true));
    EXPECT_TRUE(fb.writeRows(hex("01 02 03 00"), 1, 1, 1, 1));
    EXPECT_FALSE(fb.writeRows(hex("01 02 03 00 01 02 03 00"), 1, 1, 2, 1));  // outside: dropped
    fb.finishUpdate();
    auto frame = fb.makeImage(true);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixel(1, 1), (media::Bgra{1, 2, 3, 255}));
    fb.writeRows(hex("09 09 09 09"), 0, 0, 1, 1);
    EXPECT_EQ(frame->pixel(0, 0), (media::Bgra{0, 0, 0, 0}));  // a snapshot does not follow later writes

    // CopyRect overlapping itself copies what was there before.
    EXPECT_TRUE(fb.copyRect(0, 0, 1, 0, 1, 2));
    EXPECT_EQ(fb.pixel(1, 0), (Framebuffer::Pixel{9, 9, 9}));
    EXPECT_FALSE(fb.copyRect(1, 1, 0, 0, 2, 2));

    fb.resize(3, 1);
    EXPECT_EQ(fb.readiness(), Framebuffer::Readiness::empty);
    EXPECT_FALSE(fb.makeImage(true));
    EXPECT_EQ(fb.pixel(0, 0), Framebuffer::Pixel{});
    EXPECT_EQ(fb.width(), 3);
    EXPECT_EQ(fb.pixels().size(), 12u);
}

}  // namespace
}  // namespace qm::rfb
