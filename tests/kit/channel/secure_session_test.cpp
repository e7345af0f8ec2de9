/*
 * Pairs SecureSession objects whose two keys are swapped, so what one seals under its sending key
 * the other opens under its receiving key. Nothing but the record bytes passes between them: each
 * session keeps its own send and receive counters, and the counter value picks the nonce. Order of
 * calls therefore matters throughout, because a successful seal or open moves a counter on and a
 * refused one leaves it. Expected bytes come from a fixed vector and from direct calls to the
 * cipher.
 */
#include "kit/channel/secure_session.h"

#include <gtest/gtest.h>

#include "tests/kit/channel/text_bytes.h"

namespace qm::channel {
namespace {

// The same fill gives an equal key on each call, so a test can rebuild key(1) for the peer or for
// the raw cipher instead of sharing one object.
crypto::SecretKey32 key(std::uint8_t fill) {
    crypto::Key32 k;
    k.fill(fill);
    return crypto::SecretKey32(k);
}

TEST(ChannelSecureSession, NonceIsFourZeroBytesThenBigEndianCounter) {
    EXPECT_EQ(SecureSession::nonce(0), (std::array<std::uint8_t, 12>{}));
    EXPECT_EQ(SecureSession::nonce(1), (std::array<std::uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    // Eight different bytes show both the order and the position; equal bytes would hide a swap.
    EXPECT_EQ(SecureSession::nonce(0x0102030405060708),
              (std::array<std::uint8_t, 12>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// A record computed by another implementation (Python's cryptography package): a session
// resumed past 2^32 records seals and opens exactly these bytes.
TEST(ChannelSecureSession, ResumedSessionSealsKnownRecord) {
    // 25 bytes: 9 of ciphertext for "file data", then the 16-byte tag.
    const crypto::Bytes expected = {0x2d, 0x05, 0x1c, 0x47, 0x27, 0xd9, 0x56, 0xf7, 0xb9, 0x44, 0xf9, 0x63, 0x9d,
                                    0x3a, 0x6d, 0x79, 0xa5, 0xdc, 0xbf, 0x1e, 0xe2, 0xea, 0x52, 0x79, 0x19};
    // 4,294,967,301, whose counter bytes are 0 0 0 1 0 0 0 5. A counter cut to 32 bits would give
    // 5 and a different record.
    const std::uint64_t number = (std::uint64_t{1} << 32) + 5;
    // Arguments are the sending key, the receiving key, then the next send and receive numbers.
    // The receiver below mirrors both pairs.
    SecureSession sender(key(1), key(2), number, 0);
    auto record = sender.seal(bytesOf("file data"));
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, expected);
    SecureSession receiver(key(2), key(1), 0, number);
    auto opened = receiver.open(expected);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, bytesOf("file data"));
    EXPECT_EQ(receiver.receiveCounter(), number + 1);
}

TEST(ChannelSecureSession, RecordsAreAeadUnderCounterNonceWithoutAssociatedData) {
    SecureSession sender(key(1), key(2));
    // One plaintext sealed twice, so only the nonce can make the two records differ.
    const crypto::Bytes first = bytesOf("hello");
    auto r0 = sender.seal(first);
    auto r1 = sender.seal(first);
    ASSERT_TRUE(r0 && r1);
    EXPECT_EQ(r0->size(), first.size() + 16);
    const auto n0 = SecureSession::nonce(0);
    const auto n1 = SecureSession::nonce(1);
    EXPECT_EQ(*r0, crypto::chacha20poly1305_seal(key(1).bytes(), n0.data(), {}, first));
    EXPECT_EQ(*r1, crypto::chacha20poly1305_seal(key(1).bytes(), n1.data(), {}, first));
    EXPECT_EQ(sender.sendCounter(), 2u);
    EXPECT_EQ(sender.receiveCounter(), 0u);

    // An empty message still costs a number and yields a record that is the tag alone.
    auto empty = sender.seal({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 16u);
}

TEST(ChannelSecureSession, SwappedKeysOpenInOrderOnly) {
    SecureSession client(key(1), key(2));
    SecureSession server(key(2), key(1));
    auto a = client.seal(bytesOf("first"));
    auto b = client.seal(bytesOf("second"));
    auto e = client.seal({});
    ASSERT_TRUE(a && b && e);

    // The second record was sealed under number 1 while the server expects 0, so its tag does not
    // verify. The counter must stay at 0, or the first record could no longer be opened.
    EXPECT_EQ(server.open(*b).error(), SecureSession::SessionError::authenticationFailed);
    EXPECT_EQ(server.receiveCounter(), 0u);
    auto openedA = server.open(*a);
    ASSERT_TRUE(openedA);
    EXPECT_EQ(*openedA, bytesOf("first"));
    // The server now expects 1 and this record carries 0. The refusal leaves 1 in place, which is
    // why the second record opens next.
    EXPECT_FALSE(server.open(*a)) << "a replayed record is refused";
    EXPECT_EQ(*server.open(*b), bytesOf("second"));
    auto openedEmpty = server.open(*e);
    ASSERT_TRUE(openedEmpty);
    EXPECT_TRUE(openedEmpty->empty());
    EXPECT_EQ(server.receiveCounter(), 3u);
}

// Opening where the record lies gives the same plaintext, in the record's own bytes, and refuses
// what open refuses without moving the counter; a record long enough for the library's
// incremental path (above a few kB) is opened in place too.
TEST(ChannelSecureSession, OpeningInPlaceMatchesOpening) {
    SecureSession client(key(1), key(2));
    SecureSession server(key(2), key(1));
    const Bytes large(70'000, 0x3C);
    auto small = client.seal(bytesOf("first"));
    auto big = client.seal(large);
    ASSERT_TRUE(small && big);
    // Refused attempts work on copies, so the original record is intact for the successful opening
    // later.
    auto damaged = *big;
    damaged[100] ^= 1;
    EXPECT_EQ(server.openInPlace(damaged).error(), SecureSession::SessionError::authenticationFailed);
    auto early = *big;
    EXPECT_EQ(server.openInPlace(early).error(), SecureSession::SessionError::authenticationFailed) << "out of order";
    EXPECT_EQ(server.receiveCounter(), 0u);
    auto opened = server.openInPlace(*small);
    ASSERT_TRUE(opened);
    // The plaintext is a view that starts at the record's first byte, so the record must outlive
    // it.
    EXPECT_EQ(opened->data(), small->data());
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), bytesOf("first"));
    auto openedBig = server.openInPlace(*big);
    ASSERT_TRUE(openedBig);
    EXPECT_EQ(Bytes(openedBig->begin(), openedBig->end()), large);
    EXPECT_EQ(server.receiveCounter(), 2u);
}

TEST(ChannelSecureSession, DamagedRecordsFailWithoutMovingTheCounter) {
    SecureSession client(key(1), key(2));
    auto record = client.seal(bytesOf("payload"));
    ASSERT_TRUE(record);
    std::vector<crypto::Bytes> damaged;
    damaged.emplace_back(record->begin(), record->begin() + 15);  // shorter than a tag
    damaged.emplace_back();
    // The record is 7 + 16 = 23 bytes, so the offsets are 0, 6, 7 and 22: the first and last
    // ciphertext bytes, then the first and last tag bytes.
    for (std::size_t at : {std::size_t{0}, record->size() - 17, record->size() - 16, record->size() - 1}) {
        crypto::Bytes copy = *record;
        copy[at] ^= 0x01;
        damaged.push_back(copy);
    }
    crypto::Bytes extended = *record;
    extended.push_back(0);
    damaged.push_back(extended);

    // One receiver takes all the damaged records. Had any of them moved its counter, the genuine
    // record at the end would fail too.
    SecureSession server(key(2), key(1));
    for (const crypto::Bytes& bad : damaged) {
        auto opened = server.open(bad);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), SecureSession::SessionError::authenticationFailed);
        EXPECT_EQ(server.receiveCounter(), 0u);
    }
    EXPECT_TRUE(server.open(*record));
}

TEST(ChannelSecureSession, SendCounterStopsBeforeTheLastNumber) {
    // counterLimit - 1 is the last number that may be sealed. Using it leaves the counter at
    // counterLimit, where seal refuses and stays, so no nonce is ever repeated under the key.
    SecureSession sender(key(1), key(2), SecureSession::counterLimit - 1, 0);
    auto last = sender.seal(bytesOf("last"));
    ASSERT_TRUE(last);
    EXPECT_EQ(sender.sendCounter(), SecureSession::counterLimit);
    auto refused = sender.seal(bytesOf("one too many"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SecureSession::SessionError::counterExhausted);
    EXPECT_EQ(sender.sendCounter(), SecureSession::counterLimit);

    SecureSession receiver(key(2), key(1), 0, SecureSession::counterLimit - 1);
    EXPECT_EQ(*receiver.open(*last), bytesOf("last"));
    // Number 2^64 - 1 is never sealed; the receiver refuses rather than wrap.
    EXPECT_FALSE(receiver.open(*last));
}

}  // namespace
}  // namespace qm::channel
