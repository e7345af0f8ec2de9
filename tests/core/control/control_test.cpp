// Control message bytes on fixed inputs and the decoder's refusals.
#include <gtest/gtest.h>

#include "core/control/control.h"

namespace quillmere_net::control {
namespace {

using candidates::SocketAddr;
using B = std::vector<std::uint8_t>;

Key key_of(std::uint8_t v) {
    Key k{};
    k.fill(v);
    return k;
}

// Joins byte pieces in order, so an expected message can be written as its kind byte, then keys,
// lists and the trailing fields.
B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

B key_bytes(std::uint8_t v) { return B(32, v); }

// Each kind is encoded and compared byte for byte, so a change of field order or width on the wire
// fails here, even if encoder and decoder still agree with each other.
TEST(EngineControl, EachKindOnFixedBytes) {
    const SocketAddr v4 = SocketAddr::v4({192, 0, 2, 1}, 0x1234);
    candidates::Ipv6 six{0x20, 0x01, 0x0d, 0xb8};
    six[15] = 1;
    const SocketAddr v6 = SocketAddr::v6_of(six, 443, 5);  // scope is not carried
    // The shared endpoint list starts with its count, 2. Each entry is a family byte (4 or 6), the
    // raw address and the port with its high byte first: 0x1234 gives 0x12, 0x34 and 443 gives
    // 0x01, 0xBB.
    const B list = cat({{2, 4, 192, 0, 2, 1, 0x12, 0x34, 6}, B(six.begin(), six.end()), {0x01, 0xBB}});
    struct Case {
        const char* name;
        Control message;
        B bytes;
    };
    // The first byte is the kind, 1 to 8. An empty list is still written as a single 0 count, and
    // an endpoint without a kind gets 255 as a filler: two endpoints with kinds {5} end in 5, 255.
    const std::vector<Case> cases = {
        {"candidacy", CandidacyMsg{{v4, v6}, {0x01020304, Role::never, true}}, cat({{1}, list, {1, 2, 3, 4, 1, 2}})},
        {"request", IntroductionRequest{key_of(7)}, cat({{2}, key_bytes(7)})},
        {"introduction", Introduction{key_of(8), {v4}}, cat({{3}, key_bytes(8), {1, 4, 192, 0, 2, 1, 0x12, 0x34}})},
        {"notice", IntroductionNotice{key_of(9), {}}, cat({{4}, key_bytes(9), {0}})},
        {"refused", IntroductionRefused{key_of(10)}, cat({{5}, key_bytes(10)})},
        {"lighthouses", Lighthouses{{{key_of(1), {v4}}, {key_of(2), {}}}},
         cat({{6, 2}, key_bytes(1), {1, 4, 192, 0, 2, 1, 0x12, 0x34}, key_bytes(2), {0}})},
        {"candidates", Candidates{{v4, v6}, 3, {0, 4}}, cat({{7}, list, {3, 0, 4}})},
        {"candidates missing kinds", Candidates{{v4, v6}, 2, {5}}, cat({{7}, list, {2, 5, 255}})},
        {"service", ServiceAnswer{true, 0x0102030405060708ull, false}, {8, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.message), c.bytes) << c.name;
        EXPECT_TRUE(decode(c.bytes).has_value()) << c.name;
    }
    // This reads case 0 by position, so the candidacy case has to stay first; std::get throws for
    // another kind.
    auto cand = std::get<CandidacyMsg>(*decode(cases[0].bytes));
    // The endpoint went in with scope 5 and comes back with 0.
    EXPECT_EQ(cand.endpoints, (Endpoints{v4, SocketAddr::v6_of(six, 443, 0)}));
    EXPECT_EQ(cand.candidacy.score, 0x01020304u);
    EXPECT_EQ(cand.candidacy.role, Role::never);
    EXPECT_TRUE(cand.candidacy.capable);
}

// The encoder cuts both lists at 16 itself, and the kinds are cut along with the endpoints so that
// the two stay paired.
TEST(EngineControl, CapsListsAtSixteen) {
    Candidates many;
    for (std::uint8_t i = 0; i < 20; ++i) {
        many.endpoints.push_back(SocketAddr::v4({10, 0, 0, i}, 1));
        many.kinds.push_back(0);
    }
    auto bytes = encode(many);
    auto back = std::get<Candidates>(*decode(bytes));
    EXPECT_EQ(back.endpoints.size(), 16u);
    EXPECT_EQ(back.kinds.size(), 16u);
    // Kind, count, 16 IPv4 entries of 7 bytes each, the NAT byte and 16 kinds: 1 + 1 + 112 + 1 +
    // 16 = 131.
    EXPECT_EQ(bytes.size(), 1u + 1 + 16 * 7 + 1 + 16);
}

TEST(EngineControl, DecoderRefusalsAndLeniency) {
    const B one = {1, 4, 1, 2, 3, 4, 0, 5};
    struct Case {
        const char* name;
        B bytes;
        bool valid;
    };
    // Minimum lengths are enforced and surplus bytes are ignored. A candidacy needs 6 bytes after
    // its list, so 5 are refused and 7 accepted; a request needs 33 bytes in all, so 32 are
    // refused and 40 accepted.
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"kind 0", {0}, false},
        {"kind 9", {9}, false},
        {"candidacy with 5 trailing bytes", cat({{1}, one, {0, 0, 0, 1, 1}}), false},
        {"candidacy with 7 trailing bytes", cat({{1}, one, {0, 0, 0, 1, 1, 2, 99}}), true},
        {"request of 32 bytes", cat({{2}, B(31, 1)}), false},
        {"request of 40 bytes", cat({{2}, B(39, 1)}), true},
        {"list count 2 with one entry", cat({{3}, key_bytes(1), {2, 4, 1, 2, 3, 4, 0, 5}}), false},
        {"list count 0", cat({{3}, key_bytes(1), {0}}), true},
        {"bad family", cat({{3}, key_bytes(1), {1, 5, 1, 2, 3, 4, 0, 5}}), false},
        {"introduction without list", cat({{3}, key_bytes(1)}), false},
        {"lighthouses without count", {6}, false},
        {"lighthouses count 0", {6, 0}, true},
        {"lighthouses short key", cat({{6, 1}, B(31, 1)}), false},
        {"candidates without nat", cat({{7}, one}), false},
        {"service allowed 2", {8, 2, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {"service of 9 bytes", {8, 1, 0, 0, 0, 0, 0, 0, 0}, false},
        {"service of 10 bytes", {8, 1, 0, 0, 0, 0, 0, 0, 0, 1}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes).has_value(), c.valid) << c.name;

    // Ten bytes hold the kind, the allowed flag and the 8-byte time. The reply flag is an optional
    // eleventh byte and reads as false when it is absent.
    auto service = std::get<ServiceAnswer>(*decode(B{8, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_FALSE(service.reply);
    EXPECT_TRUE(std::get<ServiceAnswer>(*decode(B{8, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1})).reply);

    // Kinds are all or nothing; the NAT byte is read raw (the engine maps values above 3).
    auto two = B{2, 4, 1, 2, 3, 4, 0, 5, 4, 1, 2, 3, 5, 0, 6};
    EXPECT_TRUE(std::get<Candidates>(*decode(cat({{7}, two, {7}}))).kinds.empty());
    EXPECT_TRUE(std::get<Candidates>(*decode(cat({{7}, two, {7, 1}}))).kinds.empty());
    EXPECT_EQ(std::get<Candidates>(*decode(cat({{7}, two, {7, 9, 1}}))).kinds, (B{9, 1}));

    // An unknown role byte, here 7, does not refuse the message but falls back to automatic.
    auto role = std::get<CandidacyMsg>(*decode(cat({{1}, one, {0, 0, 0, 0, 0, 7}})));
    EXPECT_EQ(role.candidacy.role, Role::automatic);
}

}  // namespace
}  // namespace quillmere_net::control
