/*
 * Checks the STUN binding messages byte by byte and then by round trip. header() and response()
 * assemble datagrams by hand, so parse_response is tested against bytes that binding_response did
 * not produce. The attribute helpers encode two different addresses, which shows which attribute
 * the parser chose.
 */
#include <gtest/gtest.h>

#include "core/stun/message.h"

namespace quillmere_net::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;
// All bytes differ, so an id read from a wrong offset does not compare equal.
const Transaction tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Type and length are big-endian, followed by the magic cookie and the id. The length counts the
// attributes only, not these 20 bytes.
Bytes header(std::uint16_t type, std::size_t attributes_length) {
    Bytes b{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
            static_cast<std::uint8_t>(attributes_length >> 8), static_cast<std::uint8_t>(attributes_length),
            0x21, 0x12, 0xA4, 0x42};
    b.insert(b.end(), tid.begin(), tid.end());
    return b;
}

// A success response with the given attributes (each already padded).
Bytes response(std::initializer_list<Bytes> attributes) {
    std::size_t n = 0;
    for (const Bytes& a : attributes) n += a.size();
    Bytes b = header(0x0101, n);
    for (const Bytes& a : attributes) b.insert(b.end(), a.begin(), a.end());
    return b;
}

// 198.51.100.7:40000 as XOR-MAPPED-ADDRESS (family `family`) and as MAPPED-ADDRESS.
Bytes xor_v4(std::uint8_t family = 1) {
    // The port 40000 is 0x9C40 and is XORed with the cookie's first two bytes; the address is
    // XORed with all four.
    return {0x00, 0x20, 0x00, 0x08, 0x00, family, 0x9C ^ 0x21, 0x40 ^ 0x12, 198 ^ 0x21, 51 ^ 0x12, 100 ^ 0xA4, 7 ^ 0x42};
}
Bytes plain_v4(std::uint8_t last = 9) { return {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x1F, 0x90, 203, 0, 113, last}; }
// The length says 3 but the value fills 4 bytes. A parser that skips only 3 would misread the
// attribute that follows.
Bytes software() { return {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00}; }

const Address xor_address = Address::v4({198, 51, 100, 7}, 40000);
const Address plain_address = Address::v4({203, 0, 113, 9}, 8080);

TEST(StunMessage, RequestRoundTrip) {
    auto req = binding_request(tid);
    EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_EQ(parse_request(req), tid);
    EXPECT_FALSE(parse_response(req));
    Bytes longer(req.begin(), req.end());
    longer.push_back(0);
    // A request has no attributes here, so even one extra byte makes it invalid.
    EXPECT_FALSE(parse_request(longer));
}

TEST(StunMessage, ResponseAttributes) {
    struct Case {
        const char* what;
        Bytes datagram;
        std::optional<Address> expected;
    };
    Bytes short_length = response({xor_v4()});
    // The length drops from 12 to 8 while 12 bytes still follow.
    short_length[3] -= 4;
    Bytes bad_cookie = response({xor_v4()});
    bad_cookie[4] = 0;
    Bytes top_bits = response({xor_v4()});
    // STUN requires the top two bits of the first byte to be zero; 0x41 sets one of them.
    top_bits[0] = 0x41;
    // Claims a 16-byte value where only 4 bytes are left.
    Bytes overrun = response({Bytes{0x80, 0x22, 0x00, 0x10, 'a', 'b', 'c', 'd'}});
    // The XOR address wins in either order, and among plain ones the last counts. A later address
    // that cannot be read cancels an earlier good one.
    const Case cases[] = {
        {"xor only", response({xor_v4()}), xor_address},
        {"plain then xor", response({plain_v4(), xor_v4()}), xor_address},
        {"xor then plain", response({xor_v4(), plain_v4()}), xor_address},
        {"plain only, other attributes skipped", response({software(), plain_v4()}), plain_address},
        {"last plain wins", response({plain_v4(1), plain_v4()}), plain_address},
        {"unreadable plain forgets", response({plain_v4(), Bytes{0x00, 0x01, 0x00, 0x04, 0, 1, 0, 0}}), std::nullopt},
        {"xor family 3 invalid", response({plain_v4(), xor_v4(3)}), std::nullopt},
        {"no address", response({software()}), std::nullopt},
        {"length 4 short", short_length, std::nullopt},
        {"bad cookie", bad_cookie, std::nullopt},
        {"top bits set", top_bits, std::nullopt},
        {"attribute past the end", overrun, std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = parse_response(c.datagram);
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.what;
        if (r) {
            EXPECT_EQ(r->first, tid) << c.what;
            EXPECT_EQ(r->second, *c.expected) << c.what;
        }
    }
}

TEST(StunMessage, ResponseRoundTripBothFamilies) {
    const Address v4 = Address::v4({192, 0, 2, 1}, 3478);
    auto r4 = binding_response(tid, v4);
    // 20 bytes of header, 4 of attribute header and 8 of value; the length field holds the last
    // two, 12.
    EXPECT_EQ(r4.size(), 32u);
    EXPECT_EQ(r4[3], 12);
    EXPECT_EQ(parse_response(r4)->second, v4);

    Address v6;
    v6.v6 = true;
    v6.ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    v6.port = 19302;
    auto r6 = binding_response(tid, v6);
    // The longer address makes the value 20 bytes: 20 + 4 + 20 = 44, with 24 in the length field.
    EXPECT_EQ(r6.size(), 44u);
    EXPECT_EQ(r6[3], 24);
    EXPECT_EQ(parse_response(r6)->second, v6);
    EXPECT_FALSE(parse_request(r6));
}

}  // namespace
}  // namespace quillmere_net::stun
