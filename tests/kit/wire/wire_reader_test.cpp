#include "kit/wire/wire_reader.h"

#include <gtest/gtest.h>

namespace qm::wire {
namespace {

const rfb::RFBError tooShort = rfb::RFBError::protocolError("Message too short");

TEST(WireReader, ReadsBigEndianAndRefusesShortReadsWithoutMoving) {
    WireReader r(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(*r.u8(), 0);
    EXPECT_EQ(*r.u16(), 258);
    EXPECT_EQ(*r.u32(), 0x03040506u);
    EXPECT_EQ(r.remaining(), 2);
    auto failed = r.u32();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), tooShort);
    EXPECT_EQ(r.offset(), 7);
    EXPECT_EQ(*r.u16(), 1800);
    EXPECT_TRUE(r.isAtEnd());
    EXPECT_FALSE(r.u64());
    EXPECT_FALSE(r.u8());
}

TEST(WireReader, BytesSkipAndRest) {
    WireReader r(Bytes{1, 2, 3});
    EXPECT_EQ(r.rest(), Bytes({1, 2, 3}));
    EXPECT_TRUE(r.isAtEnd());
    EXPECT_EQ(*r.bytes(0), Bytes{});
    EXPECT_EQ(r.rest(), Bytes{});
    ASSERT_FALSE(r.bytes(-1));
    EXPECT_EQ(r.bytes(-1).error(), tooShort);
    EXPECT_FALSE(r.skip(-1));

    WireReader s(Bytes{9, 8, 7, 6});
    EXPECT_TRUE(s.skip(1));
    EXPECT_FALSE(s.bytes(4));
    EXPECT_EQ(s.offset(), 1);
    EXPECT_EQ(*s.bytes(2), Bytes({8, 7}));
    WireReader copy = s;
    EXPECT_EQ(*copy.u8(), 6);
    EXPECT_EQ(s.remaining(), 1);  // copies advance independently
}

TEST(WireReader, SliceCountsFromItsOwnFirstByteAndIsIndependentOfTheCaller) {
    Bytes big{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    WireReader r(ByteView(big).subspan(5, 5));
    big[5] = 99;
    EXPECT_EQ(*r.u8(), 5);
    EXPECT_EQ(r.remaining(), 4);
}

TEST(WireReader, FloatsAreBitPatterns) {
    WireReader r(Bytes{0x3F, 0x80, 0, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(*r.f32(), 1.0f);
    EXPECT_EQ(*r.f64(), 1.0);
}

TEST(WireWriters, AppendBigEndian) {
    Bytes out;
    putF64(out, 1.0);
    EXPECT_EQ(out, Bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    out.clear();
    putS32(out, -2);
    put16(out, 4660);
    put64(out, 1);
    put8(out, 0xAB);
    putF32(out, 1.0f);
    put32(out, 0x01020304);
    EXPECT_EQ(out, Bytes({0xFF, 0xFF, 0xFF, 0xFE, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 1, 0xAB, 0x3F, 0x80, 0, 0, 1, 2, 3, 4}));
    WireReader back(out);
    EXPECT_EQ(static_cast<std::int32_t>(*back.u32()), -2);
}

TEST(WireBytesFromHex, SkipsNonDigitsAndDropsAnUnpairedDigit) {
    struct Case {
        const char* text;
        Bytes expected;
    };
    const Case cases[] = {
        {"0a1B", {0x0A, 0x1B}}, {"0a 1b", {0x0A, 0x1B}}, {"abc", {0xAB}},   {"0x1F", {0x01}},
        {"", {}},               {"zz", {}},              {"a\xc3\xa9" "b", {0xAB}},
    };
    for (const auto& c : cases) EXPECT_EQ(bytesFromHex(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace qm::wire
