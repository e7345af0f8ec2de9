// The PCP MAP exchange of the port mapper, byte for byte, against a scripted gateway.
#include <gtest/gtest.h>

#include "daemon/portmap/pcp.h"

namespace quillmere_net::portmap {
namespace {

// Builds PCP MAP requests and responses as raw bytes and compares them with what the port mapper
// sends and accepts. A Gateway hands out an exchange callable that records the server, request and
// deadlines, then returns its reply only if the mapper's accept check takes it. A test therefore
// sets the reply first, passes exchange() to pcp::map or pcp::release, and reads the recorded
// fields afterwards; a later exchange overwrites them. The local endpoint and the nonce are also
// spelled out in the hex of expected_request, so they have to change together.
const Endpoint local{{192, 168, 1, 20}, 47200};
const pcp::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Takes two digits per byte; a lone digit at the end is dropped.
Bytes hex_bytes(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        // A space moves on by one character instead of two: --i and the loop's i += 2 add up to
        // one. It is recognised only where a pair would start, so it may separate bytes but not
        // split one.
        if (hex[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// version 2, MAP request, lifetime, client address ::ffff:192.168.1.20, nonce, UDP, internal port
// 47200 (0xb860), suggested port, suggested address ::ffff:0.0.0.0.
Bytes expected_request(const std::string& lifetime, const std::string& suggested) {
    // The lifetime must be 8 hex digits and the suggested port 4, which gives 4 + 4 + 16 + 12 + 4
    // + 2 + 2 + 16 = 60 bytes.
    return hex_bytes("02010000" + lifetime + "00000000000000000000ffffc0a80114" + "0102030405060708090a0b0c" +
                     "11000000" + "b860" + suggested + "00000000000000000000ffff00000000");
}

// A MAP response for the nonce: result code, lifetime, internal port, external port and address.
Bytes answer(std::uint8_t result, std::uint32_t lifetime, std::uint16_t internal, std::uint16_t external,
             const Ipv4& external_ip, const pcp::Nonce& n = nonce) {
    // Fields not set below stay zero, among them the reserved bytes.
    Bytes a(60, 0);
    a[0] = 2;
    // The response bit 0x80 together with the MAP opcode 1.
    a[1] = 0x81;
    a[3] = result;
    // Network byte order: 3600 is 0x0e10 and becomes 00 00 0e 10.
    for (int i = 0; i < 4; ++i) a[4 + i] = static_cast<std::uint8_t>(lifetime >> (24 - 8 * i));
    std::copy(n.begin(), n.end(), a.begin() + 24);
    a[36] = 17;
    a[40] = static_cast<std::uint8_t>(internal >> 8);
    a[41] = static_cast<std::uint8_t>(internal);
    a[42] = static_cast<std::uint8_t>(external >> 8);
    a[43] = static_cast<std::uint8_t>(external);
    // With the zeros in bytes 44 to 53 this forms the ::ffff: prefix of an IPv4-mapped address,
    // whose last four bytes follow at 56.
    a[54] = a[55] = 0xff;
    std::copy(external_ip.begin(), external_ip.end(), a.begin() + 56);
    return a;
}

// An empty reply plays a silent gateway. The callable keeps a pointer to this object, so the
// Gateway must stay in place while it is in use.
struct Gateway {
    std::optional<Bytes> reply;
    Bytes request;
    std::vector<std::chrono::milliseconds> deadlines;
    Endpoint server;
    Exchange exchange() {
        return [this](const Ipv4&, const Endpoint& s, std::span<const std::uint8_t> r,
                      std::span<const std::chrono::milliseconds> d, const Accept& accept) -> std::optional<Bytes> {
            server = s;
            request.assign(r.begin(), r.end());
            deadlines.assign(d.begin(), d.end());
            // A reply the mapper rejects ends like silence, with nullopt.
            if (reply && accept(*reply)) return reply;
            return std::nullopt;
        };
    }
};

const Router router = *Router::stand_in("192.168.1.1");

TEST(DaemonPcp, RequestsAreLaidOutByteForByte) {
    const auto map = pcp::map_request(local, nonce, 47200, 7200);
    // 7200 is 0x1c20 and 47200 is 0xb860; the renewal below suggests 5000, which is 0x1388.
    EXPECT_EQ(Bytes(map.begin(), map.end()), expected_request("00001c20", "b860"));
    const auto renew = pcp::map_request(local, nonce, 5000, 7200);
    EXPECT_EQ(Bytes(renew.begin(), renew.end()), expected_request("00001c20", "1388"));
    const auto release = pcp::map_request(local, nonce, 0, 0);
    EXPECT_EQ(Bytes(release.begin(), release.end()), expected_request("00000000", "0000"));
}

TEST(DaemonPcp, MapExchangeAndItsAnswers) {
    Gateway g;
    g.reply = answer(0, 3600, 47200, 47200, {11, 22, 33, 1});
    auto step = pcp::map(router, local, std::nullopt, g.exchange(), nonce);
    ASSERT_TRUE(step.lease);
    EXPECT_EQ(g.request, expected_request("00001c20", "b860"));
    EXPECT_EQ(g.server, (Endpoint{{192, 168, 1, 1}, 5351}));
    EXPECT_EQ(g.deadlines, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250),
                                                                    std::chrono::milliseconds(750),
                                                                    std::chrono::milliseconds(1500)}));
    EXPECT_EQ(step.lease->method, Method::pcp);
    EXPECT_EQ(step.lease->lifetime, 3600u);
    EXPECT_EQ(step.lease->nonce, nonce);
    EXPECT_EQ(step.lease->external, (Endpoint{{11, 22, 33, 1}, 47200}));

    // Renewing keeps the nonce and suggests the external port in force.
    portmap::Lease in_force = *step.lease;
    // A port unlike the internal one shows that the suggestion comes from the lease: the request
    // must carry 1388, not b860.
    in_force.external.port = 5000;
    g.reply = answer(0, 3600, 47200, 5000, {11, 22, 33, 1});
    auto renewed = pcp::map(router, local, in_force, g.exchange(), pcp::Nonce{});
    ASSERT_TRUE(renewed.lease);
    EXPECT_EQ(g.request, expected_request("00001c20", "1388"));

    struct Case {
        const char* name;
        std::optional<Bytes> reply;
        // The expected step.answered. False means the reply counted as no answer at all; true
        // means the gateway did answer, but without a usable lease.
        bool refused;
    };
    Bytes short_one = answer(0, 3600, 47200, 47200, {11, 22, 33, 1});
    short_one.resize(59);
    Bytes not_mapped = answer(0, 3600, 47200, 47200, {11, 22, 33, 1});
    not_mapped[54] = 0;
    Bytes wrong_opcode = answer(0, 3600, 47200, 47200, {11, 22, 33, 1});
    // Still a response, but for opcode 2 instead of MAP.
    wrong_opcode[1] = 0x82;
    const Case cases[] = {
        {"silence", std::nullopt, false},
        {"another nonce", answer(0, 3600, 47200, 47200, {11, 22, 33, 1}, pcp::Nonce{9}), false},
        {"shorter than 60 bytes", short_one, false},
        {"not a MAP response", wrong_opcode, false},
        {"external address not IPv4-mapped", not_mapped, false},
        {"result code 2", answer(2, 0, 47200, 0, {0, 0, 0, 0}), true},
        {"lifetime 0", answer(0, 0, 47200, 47200, {11, 22, 33, 1}), true},
        {"external port 0", answer(0, 3600, 47200, 0, {11, 22, 33, 1}), true},
        {"another internal port", answer(0, 3600, 47201, 47200, {11, 22, 33, 1}), true},
    };
    for (const Case& c : cases) {
        Gateway h;
        h.reply = c.reply;
        auto r = pcp::map(router, local, std::nullopt, h.exchange(), nonce);
        EXPECT_FALSE(r.lease) << c.name;
        EXPECT_EQ(r.answered, c.refused) << c.name;
    }
}

TEST(DaemonPcp, ReleaseSendsLifetimeZeroForTheLease) {
    Gateway g;
    portmap::Lease l;
    l.method = Method::pcp;
    l.router = router;
    l.local = local;
    l.nonce = nonce;
    l.external = {{11, 22, 33, 1}, 5000};
    pcp::release(l, g.exchange());
    EXPECT_EQ(g.request, expected_request("00000000", "0000"));
    EXPECT_EQ(g.deadlines, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250),
                                                                    std::chrono::milliseconds(750)}));
}

}  // namespace
}  // namespace quillmere_net::portmap
