/*
 * Checks building a STUN Binding request and reading the answers, using datagrams assembled byte
 * by byte. The helpers build an answer for one shared transaction ID, and the tests then parse it
 * as it is or after changing single bytes. Failures come in two kinds: malformed for a datagram
 * that cannot be accepted, and noAddress for a well-formed one without a usable address.
 */
#include "kit/stun/stun.h"

#include <gtest/gtest.h>

namespace qm::reach {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Twelve different bytes in rising order, so a shifted or swapped byte shows up in a comparison.
const STUN::TransactionID tid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// A Binding success answer for `tid` holding the given attributes (type, value).
Bytes answer(std::vector<std::pair<std::uint16_t, Bytes>> attributes, int lengthDelta = 0) {
    // Attributes are collected first because the header has to state their total length.
    Bytes body;
    for (auto& [type, value] : attributes) {
        body.push_back(type >> 8), body.push_back(type & 0xFF);
        // The length field counts the value without its padding. A value of 3 bytes is written
        // with length 3 and followed by one zero, which keeps the next attribute on a 4-byte
        // boundary.
        body.push_back(value.size() >> 8), body.push_back(value.size() & 0xFF);
        body.insert(body.end(), value.begin(), value.end());
        while (body.size() % 4) body.push_back(0);
    }
    // The delta changes the stated length but not the bytes sent. One IPv4 attribute makes a body
    // of 12 bytes, and a delta of 4 makes the header claim 16.
    const std::size_t length = body.size() + lengthDelta;
    Bytes out{0x01, 0x01, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x21, 0x12, 0xA4,
              0x42};
    out.insert(out.end(), tid.begin(), tid.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Writes port and address as given, in network order after the family byte 1. For an XORed
// attribute the caller passes values that are already XORed.
Bytes v4Value(std::uint16_t port, std::array<std::uint8_t, 4> ip) {
    return {0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), ip[0], ip[1], ip[2], ip[3]};
}

TEST(STUN, BindingRequest) {
    const auto r = STUN::bindingRequest(tid);
    EXPECT_EQ(Bytes(r.begin(), r.end()),
              (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(STUN, ParsesAnswers) {
    // Port 0xA147 ^ 0x2112 is 0x8055, or 32853. The address bytes XORed with 21 12 A4 42 give C0
    // 00 00 01, or 192.0.0.1.
    const Bytes xor192 = v4Value(0xA147, {0xE1, 0x12, 0xA4, 0x43});
    const Bytes plainA = v4Value(1000, {10, 0, 0, 1});
    const Bytes plainB = v4Value(2000, {10, 0, 0, 2});
    // 2001:db8::1 XORed with the cookie and the transaction ID, port 3478 ^ 0x2112.
    Bytes xor6{0, 2, (3478 ^ 0x2112) >> 8, (3478 ^ 0x2112) & 0xFF};
    const std::uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // An IPv6 address is XORed with the cookie followed by the transaction ID, 16 bytes together,
    // so a wrong ID would also spoil the address.
    const std::uint8_t key[16] = {0x21, 0x12, 0xA4, 0x42, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (int i = 0; i < 16; ++i) xor6.push_back(ip6[i] ^ key[i]);
    // Family 2 needs 16 address bytes but gets 8. The attribute is passed over, so the result is
    // noAddress and not malformed.
    Bytes mapped6short{0, 2, 0, 80, 1, 2, 3, 4, 5, 6, 7, 8};

    struct Case {
        const char* what;
        Bytes datagram;
        std::optional<STUN::Address> address;
        STUN::STUNError error = STUN::STUNError::malformed;
    } cases[] = {
        {"xor v4", answer({{0x0020, xor192}}), STUN::Address{"192.0.0.1", 32853}},
        {"mapped then xor", answer({{0x0001, plainA}, {0x0020, xor192}}), STUN::Address{"192.0.0.1", 32853}},
        {"two mapped", answer({{0x0001, plainA}, {0x0001, plainB}}), STUN::Address{"10.0.0.2", 2000}},
        {"xor v6", answer({{0x0020, xor6}}), STUN::Address{"2001:db8:0:0:0:0:0:1", 3478}},
        {"other attributes skipped", answer({{0x8022, Bytes{'q', 'm', 'x'}}, {0x0001, plainA}}),
         STUN::Address{"10.0.0.1", 1000}},
        {"length 0", answer({}), std::nullopt, STUN::STUNError::noAddress},
        {"length past the end", answer({{0x0001, plainA}}, 4), std::nullopt, STUN::STUNError::malformed},
        {"mapped v6 with 12 bytes", answer({{0x0001, mapped6short}}), std::nullopt, STUN::STUNError::noAddress},
        {"short address value", answer({{0x0020, Bytes(4, 0)}}), std::nullopt, STUN::STUNError::noAddress},
        {"too short", Bytes(19, 0), std::nullopt, STUN::STUNError::malformed},
    };
    for (const auto& c : cases) {
        auto r = STUN::parseResponse(c.datagram, tid);
        if (c.address) {
            ASSERT_TRUE(r) << c.what;
            EXPECT_EQ(*r, *c.address) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }

    Bytes other = answer({{0x0020, xor192}});
    // Byte 19 is the last byte of the transaction ID, which ends the 20-byte header.
    other[19] ^= 1;
    EXPECT_EQ(STUN::parseResponse(other, tid).error(), STUN::STUNError::malformed);
    Bytes error = answer({{0x0020, xor192}});
    // Type 0x0111 is a Binding error response. It is refused although a readable address follows.
    error[0] = 0x01, error[1] = 0x11;
    EXPECT_EQ(STUN::parseResponse(error, tid).error(), STUN::STUNError::malformed);
    // An attribute whose value runs past the received bytes.
    Bytes cut = answer({{0x0001, plainA}});
    // Bytes 22 and 23 hold the first attribute's length. The value has 8 bytes, so claiming 12
    // runs 4 bytes past the end while the header's own length stays right.
    cut[22] = 0, cut[23] = 12;
    EXPECT_EQ(STUN::parseResponse(cut, tid).error(), STUN::STUNError::malformed);
    // The cookie is not compared.
    Bytes noCookie = answer({{0x0001, plainA}});
    // Byte 4 is the first cookie byte. The plain mapped address is used because it does not depend
    // on the cookie.
    noCookie[4] = 0;
    EXPECT_TRUE(STUN::parseResponse(noCookie, tid));
}

TEST(STUN, AddressDescriptionAndServers) {
    // IPv6 needs the brackets, as its own colons would otherwise run into the port.
    EXPECT_EQ((STUN::Address{"2001:db8::1", 3478}.description()), "[2001:db8::1]:3478");
    EXPECT_EQ((STUN::Address{"203.0.113.7", 3478}.description()), "203.0.113.7:3478");
    const auto servers = STUN::publicServers("a.example", "b.example");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0], (STUN::Server{"a.example", 3478}));
    EXPECT_EQ(servers[1], (STUN::Server{"b.example", 19302}));
}

}  // namespace
}  // namespace qm::reach
