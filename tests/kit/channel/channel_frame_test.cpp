/*
 * Tests how a byte stream is cut into frames and how a record's first byte decides what becomes of
 * it. A frame is a four-byte big-endian length, a type byte and the payload, with the type byte
 * counted in the length. FrameBuffer collects whatever bytes arrive, and next is called until it
 * stops giving frames. Records are read in two ways: readRecord drops what it does not know, while
 * readAdmissionRecord takes control messages alone and calls the rest malformed. preSessionFilter
 * then judges a decoded message by its fields and the length of its JSON.
 */
#include "kit/channel/channel_event.h"
#include "kit/channel/channel_frame.h"
#include "kit/channel/secure_channel.h"

#include <gtest/gtest.h>

namespace qm::channel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes a header with no payload behind it, so a huge length can be claimed without allocating it.
Bytes header(std::uint32_t n, std::uint8_t type) {
    return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n), type};
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ChannelFrame, WritesLengthTypeAndPayloadInOneBuffer) {
    // Two payload bytes and the type byte give length 3.
    EXPECT_EQ(writeFrame(1, Bytes{0xAA, 0xBB}), (Bytes{0, 0, 0, 3, 1, 0xAA, 0xBB}));
    // Even an empty payload gives length 1, which is why a length of 0 can be refused as malformed
    // in the next test.
    EXPECT_EQ(writeFrame(0, Bytes{}), (Bytes{0, 0, 0, 1, 0}));
}

// An oversized length must be refused from the header, before its payload is waited for or stored.
TEST(ChannelFrame, LengthLimitIsTestedOnTheFirstFiveBytes) {
    struct Case {
        std::uint32_t n;
        std::uint32_t limit;
        FrameBuffer::Status expected;
    };
    // The limit is given with each call, and both limits are inclusive: the exact value passes and
    // one more fails.
    const Case cases[] = {
        {0, SecureChannel::maxRecord, FrameBuffer::Status::malformed},
        {SecureChannel::maxRecord + 1, SecureChannel::maxRecord, FrameBuffer::Status::malformed},
        {SecureChannel::maxRecord, SecureChannel::maxRecord, FrameBuffer::Status::needMore},
        {admissionFrameLimit + 1, admissionFrameLimit, FrameBuffer::Status::malformed},
        {admissionFrameLimit, admissionFrameLimit, FrameBuffer::Status::needMore},
    };
    for (const auto& c : cases) {
        FrameBuffer buffer;
        auto bytes = header(c.n, 1);
        buffer.append(std::span(bytes).first(4));
        // The length is complete after four bytes, yet even a bad one is not judged until the type
        // byte is in.
        EXPECT_EQ(buffer.next(c.limit).status, FrameBuffer::Status::needMore) << c.n;
        buffer.append(std::span(bytes).subspan(4));
        // A good length still answers needMore here, because its payload has not come.
        EXPECT_EQ(buffer.next(c.limit).status, c.expected) << c.n;
    }
}

TEST(ChannelFrame, LargestFrameIsTakenOnceComplete) {
    FrameBuffer buffer;
    // One less than the limit, since the type byte takes up one of the counted bytes.
    Bytes payload(SecureChannel::maxRecord - 1, 0x5A);
    auto frame = writeFrame(1, payload);
    buffer.append(std::span(frame).first(frame.size() - 1));
    EXPECT_EQ(buffer.next(SecureChannel::maxRecord).status, FrameBuffer::Status::needMore);
    buffer.append(std::span(frame).last(1));
    auto next = buffer.next(SecureChannel::maxRecord);
    ASSERT_EQ(next.status, FrameBuffer::Status::frame);
    EXPECT_EQ(next.frame.payload, payload);
    // Taking a frame also removes its bytes from the buffer, header included.
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(ChannelFrame, SplitAndJoinedFramesComeOutWholeAndInOrder) {
    Bytes stream;
    for (std::uint8_t i = 0; i < 3; ++i) {
        // Payloads of 0, 7 and 14 bytes, each filled with its own index, so a lost, swapped or
        // wrongly cut frame shows up.
        auto frame = writeFrame(1, Bytes(i * 7u, i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // A fourth frame of 4 + 1 + 10 = 15 bytes goes in without its last 3, so 12 bytes must stay
    // waiting.
    auto partial = writeFrame(1, Bytes(10, 9));
    stream.insert(stream.end(), partial.begin(), partial.end() - 3);
    // Fed one byte at a time, then all at once: same frames either way.
    for (std::size_t step : {std::size_t(1), stream.size()}) {
        FrameBuffer buffer;
        std::vector<Frame> frames;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            buffer.append(std::span(stream).subspan(at, std::min(step, stream.size() - at)));
            // One append can complete several frames, so next is called until it has none. In the
            // all-at-once run this loop yields all three after a single append.
            for (auto next = buffer.next(1000); next.status == FrameBuffer::Status::frame; next = buffer.next(1000)) {
                frames.push_back(std::move(next.frame));
            }
        }
        // ASSERT, because the loop below indexes three frames.
        ASSERT_EQ(frames.size(), 3u);
        for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].payload, Bytes(i * 7u, i));
        EXPECT_EQ(buffer.size(), partial.size() - 3);
    }
}

// The first byte is the kind: 0 is control with JSON after it, 1 video, 2 file and 3 audio. An
// unknown kind or an unknown control message is dropped, which is kept apart from malformed, the
// answer to an empty record.
TEST(ChannelRecord, KindsBecomeEventsOrAreDropped) {
    struct Case {
        Bytes plaintext;
        RecordOutcome::Status status;
        ChannelEvent::Kind kind;
    };
    auto goodbye = text(R"({"goodbye":{}})");
    auto control = Bytes{0};
    control.insert(control.end(), goodbye.begin(), goodbye.end());
    auto unknown = Bytes{0};
    auto unknownJson = text(R"({"noSuchMessage":{}})");
    unknown.insert(unknown.end(), unknownJson.begin(), unknownJson.end());
    // Rows that expect no event leave the kind at its default, and it is not compared. A lone kind
    // byte such as {1} is still an event, with empty bytes.
    const Case cases[] = {
        {{}, RecordOutcome::Status::malformed, {}},
        {control, RecordOutcome::Status::event, ChannelEvent::Kind::control},
        {unknown, RecordOutcome::Status::dropped, {}},
        {{1}, RecordOutcome::Status::event, ChannelEvent::Kind::video},
        {{2, 1, 2}, RecordOutcome::Status::event, ChannelEvent::Kind::file},
        {{3, 9}, RecordOutcome::Status::event, ChannelEvent::Kind::audio},
        {{7, 1}, RecordOutcome::Status::dropped, {}},
        {{255}, RecordOutcome::Status::dropped, {}},
    };
    for (const auto& c : cases) {
        auto outcome = readRecord(c.plaintext);
        ASSERT_EQ(outcome.status, c.status) << testing::PrintToString(c.plaintext);
        // Stops before the event is dereferenced, as the other outcomes are not expected to carry
        // one.
        if (c.status != RecordOutcome::Status::event) continue;
        EXPECT_EQ(outcome.event->kind, c.kind);
        if (c.kind == ChannelEvent::Kind::control) {
            EXPECT_TRUE(outcome.event->message->is<wire::msg::Goodbye>());
        } else {
            // The kind byte is not part of what the event hands on.
            EXPECT_EQ(outcome.event->bytes, Bytes(c.plaintext.begin() + 1, c.plaintext.end()));
        }
    }
}

TEST(ChannelRecord, AdmissionLetsOnlySmallRedemptionsAndGrantsThrough) {
    const std::string id = "0123456789abcdef";
    auto redeem = [&](std::string inviteId, std::size_t secretLength) {
        return wire::WireMessage(wire::msg::RedeemInvite{std::move(inviteId), Bytes(secretLength, 7)});
    };
    auto grant = [](std::string token) { return wire::WireMessage(wire::msg::PresentGrant{std::move(token)}); };
    struct Case {
        const char* name;
        wire::WireMessage message;
        // Passed apart from the message, so a row can claim a length without building text that
        // long.
        std::size_t jsonLength;
        bool accepted;
    };
    // Rows come in pairs around each limit. The prefix "qmg1." is 5 characters, so adding
    // grantTokenLimit - 5 letters lands exactly on the limit and one more goes over. An id must be
    // 16 lower-case hex digits, and a 32-byte secret passes where 31 bytes do not.
    const Case cases[] = {
        {"grant at the token limit", grant("qmg1." + std::string(grantTokenLimit - 5, 'a')), 9000, true},
        {"grant over the token limit", grant("qmg1." + std::string(grantTokenLimit - 4, 'a')), 9000, false},
        {"grant with another prefix", grant("qmg2.abc"), 30, false},
        {"redemption", redeem(id, 32), redemptionTextLimit, true},
        {"redemption text too long", redeem(id, 32), redemptionTextLimit + 1, false},
        {"short secret", redeem(id, 31), 100, false},
        {"upper-case id", redeem("0123456789ABCDEF", 32), 100, false},
        {"15-digit id", redeem("0123456789abcde", 32), 100, false},
        {"any other message", wire::WireMessage(wire::msg::Goodbye{}), 20, false},
    };
    for (const auto& c : cases) EXPECT_EQ(preSessionFilter(c.message, c.jsonLength), c.accepted) << c.name;
}

TEST(ChannelRecord, AdmissionRecordsAreControlOnlyAndDecodeStrictly) {
    auto grantJson = text(R"({"presentGrant":{"_0":"qmg1.token"}})");
    Bytes ok{0};
    ok.insert(ok.end(), grantJson.begin(), grantJson.end());
    EXPECT_EQ(readAdmissionRecord(ok).status, RecordOutcome::Status::event);
    // The same valid JSON under kind 1, so the kind byte alone causes the refusal; readRecord
    // would hand this on as video.
    Bytes video{1};
    video.insert(video.end(), grantJson.begin(), grantJson.end());
    EXPECT_EQ(readAdmissionRecord(video).status, RecordOutcome::Status::malformed);
    // Broken JSON is malformed here and not dropped.
    EXPECT_EQ(readAdmissionRecord(Bytes{0, '{'}).status, RecordOutcome::Status::malformed);
    EXPECT_EQ(readAdmissionRecord(Bytes{}).status, RecordOutcome::Status::malformed);
}

}  // namespace
}  // namespace qm::channel
