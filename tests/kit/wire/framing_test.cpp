#include "kit/wire/message_framing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qm::wire {
namespace {

coding::Bytes frameOf(const WireMessage& m) { return *MessageFraming::encode(m); }
coding::Bytes prefix(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}
std::int64_t tooLargeSize(const FramingFailure& f) {
    const auto* e = std::get_if<FramingError>(&f);
    return e ? e->size : -1;
}

TEST(WireFraming, LengthPrefixThenJson) {
    auto frame = frameOf(msg::Goodbye{});
    EXPECT_EQ(frame, (coding::Bytes{0, 0, 0, 14, '{', '"', 'g', 'o', 'o', 'd', 'b', 'y', 'e', '"', ':', '{', '}', '}'}));
    EXPECT_EQ(quillmereProtocolVersion, 1);
}

TEST(WireFraming, ByteAtATimeYieldsOnlyAtTheLastByte) {
    auto frame = frameOf(msg::Hello{quillmereProtocolVersion, "Phone", coding::Uuid::random()});
    MessageDecoder d;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        auto got = d.feed(coding::ByteView(&frame[i], 1));
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->empty());
    }
    auto last = d.feed(coding::ByteView(&frame.back(), 1));
    ASSERT_TRUE(last);
    ASSERT_EQ(last->size(), 1u);
    EXPECT_TRUE(last->front().is<msg::Hello>());
    EXPECT_TRUE(d.buffer().empty());
    EXPECT_TRUE(d.feed({})->empty());
}

TEST(WireFraming, SeveralFramesAndPartialFrames) {
    coding::Bytes stream;
    const WireMessage sent[] = {msg::Ping{1}, msg::Pong{2}, msg::TypeText{"three"}};
    for (const auto& m : sent) {
        auto f = frameOf(m);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    MessageDecoder all;
    auto three = all.feed(stream);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*three)[i], sent[i]);

    auto one = frameOf(sent[0]);
    std::size_t oneAndHalf = one.size() + frameOf(sent[1]).size() / 2;
    MessageDecoder split;
    auto first = split.feed(coding::ByteView(stream.data(), oneAndHalf));
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(split.buffer().size(), oneAndHalf - one.size());
    auto rest = split.feed(coding::ByteView(stream.data() + oneAndHalf, stream.size() - oneAndHalf));
    ASSERT_EQ(rest->size(), 2u);
    EXPECT_EQ((*rest)[1], sent[2]);
}

TEST(WireFraming, OversizeLengthFailsBeforeItsBody) {
    MessageDecoder atLimit;
    EXPECT_TRUE(atLimit.feed(prefix(0x00400000))->empty());  // waits for the body

    for (std::uint32_t n : {0x00400001u, 0xFFFFFFFFu}) {
        MessageDecoder d;
        auto r = d.feed(prefix(n));
        ASSERT_FALSE(r);
        EXPECT_EQ(tooLargeSize(r.error()), static_cast<std::int64_t>(n));
        EXPECT_FALSE(d.feed({}));  // the same frame fails again
    }

    // A good frame before the oversize prefix in the same call is not returned; the buffer keeps
    // the offending prefix.
    auto good = frameOf(msg::Goodbye{});
    auto bad = prefix(0x00400001);
    coding::Bytes both = good;
    both.insert(both.end(), bad.begin(), bad.end());
    MessageDecoder d;
    auto r = d.feed(both);
    ASSERT_FALSE(r);
    EXPECT_EQ(d.buffer(), bad);
}

TEST(WireFraming, BadBodiesFailAndStay) {
    for (const coding::Bytes& stream : {prefix(0), [] {
             auto b = prefix(2);
             b.push_back('{');
             b.push_back('}');
             return b;
         }()}) {
        MessageDecoder d;
        auto r = d.feed(stream);
        ASSERT_FALSE(r);
        EXPECT_TRUE(std::holds_alternative<coding::CodingError>(r.error()));
        EXPECT_EQ(d.buffer(), stream);
        EXPECT_FALSE(d.feed({}));
    }
}

TEST(WireFraming, EncodeLimitIsInclusive) {
    // {"typeText":{"_0":"..."}} carries 21 bytes besides the text.
    std::size_t overhead = std::string(R"({"typeText":{"_0":""}})").size();
    auto exact = MessageFraming::encode(msg::TypeText{std::string(MessageFraming::maxPayload - overhead, 'a')});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 4194308u);
    MessageDecoder d;
    auto back = d.feed(*exact);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 1u);

    auto over = MessageFraming::encode(msg::TypeText{std::string(MessageFraming::maxPayload - overhead + 1, 'a')});
    ASSERT_FALSE(over);
    EXPECT_EQ(tooLargeSize(over.error()), 4194305);

    auto nan = MessageFraming::encode(msg::Magnify{NAN});
    ASSERT_FALSE(nan);
    EXPECT_TRUE(std::holds_alternative<coding::CodingError>(nan.error()));
}

}  // namespace
}  // namespace qm::wire
