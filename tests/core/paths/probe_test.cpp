// Probe and acknowledgement bytes on fixed inputs, and the checks that refuse near misses.
#include <gtest/gtest.h>

#include "core/paths/candidates.h"
#include "platform/crypto/crypto.h"

namespace quillmere_net::candidates {
namespace {

Key32 filled(std::uint8_t v) {
    Key32 k{};
    k.fill(v);
    return k;
}

std::vector<std::uint8_t> tag_over(const Key32& key, std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    qm::crypto::blake2s(digest, bytes, key);
    return {digest.begin(), digest.begin() + 16};
}

TEST(EnginePathsProbe, LayoutOfProbeAndAcknowledgement) {
    const Key32 own = filled(0xAA), pk = filled(0x42);
    const Nonce nonce = {1, 2, 3, 4, 5, 6, 7, 8};
    auto probe = encode_probe(own, nonce, pk);
    std::vector<std::uint8_t> expected = {0xF5};
    expected.insert(expected.end(), own.begin(), own.end());
    expected.insert(expected.end(), nonce.begin(), nonce.end());
    auto tag = tag_over(pk, expected);
    expected.insert(expected.end(), tag.begin(), tag.end());
    EXPECT_EQ(std::vector<std::uint8_t>(probe.begin(), probe.end()), expected);
    EXPECT_EQ(verify_probe(probe, pk), nonce);

    auto ack4 = encode_ack(own, nonce, SocketAddr::v4({192, 0, 2, 1}, 4000), pk);
    std::vector<std::uint8_t> e4 = {0xF6};
    e4.insert(e4.end(), own.begin(), own.end());
    e4.insert(e4.end(), nonce.begin(), nonce.end());
    e4.insert(e4.end(), {4, 192, 0, 2, 1, 0x0F, 0xA0});
    auto t4 = tag_over(pk, e4);
    e4.insert(e4.end(), t4.begin(), t4.end());
    EXPECT_EQ(ack4, e4);
    ASSERT_EQ(ack4.size(), 64u);
    auto back = verify_ack(ack4, pk);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nonce, nonce);
    EXPECT_EQ(back->observed, SocketAddr::v4({192, 0, 2, 1}, 4000));

    Ipv6 six{0x20, 0x01, 0x0d, 0xb8};
    six[15] = 9;
    auto ack6 = encode_ack(own, nonce, SocketAddr::v6_of(six, 443, 7), pk);
    ASSERT_EQ(ack6.size(), 76u);
    EXPECT_EQ(ack6[41], 6);
    auto back6 = verify_ack(ack6, pk);
    ASSERT_TRUE(back6);
    EXPECT_EQ(back6->observed, SocketAddr::v6_of(six, 443, 0));  // the scope does not travel
}

TEST(EnginePathsProbe, NearMissesAreRefused) {
    const Key32 own = filled(0xAA), pk = filled(0x42), other = filled(0x43);
    const Nonce nonce = {9, 9, 9, 9, 9, 9, 9, 9};
    auto probe = encode_probe(own, nonce, pk);
    EXPECT_FALSE(verify_probe(probe, other));
    std::vector<std::uint8_t> longer(probe.begin(), probe.end());
    longer.push_back(0);
    EXPECT_FALSE(verify_probe(longer, pk));
    auto flipped = probe;
    flipped[40] ^= 1;
    EXPECT_FALSE(verify_probe(flipped, pk));

    auto ack4 = encode_ack(own, nonce, SocketAddr::v4({1, 2, 3, 4}, 5), pk);
    auto ack6 = encode_ack(own, nonce, SocketAddr::v6_of({0x20, 1}, 5), pk);
    std::vector<std::uint8_t> short62(ack4.begin(), ack4.begin() + 62);
    std::vector<std::uint8_t> short70(ack6.begin(), ack6.begin() + 70);
    // A 76-byte acknowledgement claiming an IPv4 address, with a valid tag.
    auto wrong_family = ack6;
    wrong_family[41] = 4;
    auto retag = tag_over(pk, std::span(wrong_family.data(), 60));
    std::copy(retag.begin(), retag.end(), wrong_family.begin() + 60);
    for (const auto& bad : {short62, short70, wrong_family}) EXPECT_FALSE(verify_ack(bad, pk)) << bad.size();
    EXPECT_FALSE(verify_ack(ack4, other));
}

TEST(EnginePathsProbe, ProbeKeyIsSharedByBothSides) {
    auto a = qm::crypto::x25519_generate();
    auto b = qm::crypto::x25519_generate();
    auto ab = probe_key(a, qm::crypto::x25519_public(b));
    auto ba = probe_key(b, qm::crypto::x25519_public(a));
    EXPECT_EQ(ab, ba);
    auto c = qm::crypto::x25519_generate();
    EXPECT_NE(ab, probe_key(a, qm::crypto::x25519_public(c)));
}

}  // namespace
}  // namespace quillmere_net::candidates
