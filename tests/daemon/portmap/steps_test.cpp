// The mapping steps against scripted routers (byte-exact requests, the rules for answers), the
// order of methods, and the UDP exchange against a router on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/portmap/portmap.h"

namespace quillmere_net::portmap {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shared by the scripted tests. Nothing is sent to these addresses there, because the Exchange
// passed to each step stands in for the network.
const Router router{SocketAddress::of(Endpoint{{192, 168, 1, 1}, 1900}), Endpoint{{192, 168, 1, 1}, 5351}};
const Endpoint local{{192, 168, 1, 20}, 41641};

// A router that answers each request with the next scripted answer and records what it got.
struct ScriptedRouter {
    // Taken from the front, one for each request. A nullopt entry plays a router that stays silent
    // for that request, and an exhausted script means silence too.
    std::deque<std::optional<Bytes>> answers;
    std::vector<Bytes> requests;
    std::vector<bool> accepted;  // whether the step's accept test passed the answer

    // The returned function keeps a pointer to this object, so the ScriptedRouter has to outlive
    // every step that uses it.
    Exchange exchange() {
        return [this](const Ipv4& from, const Endpoint& server, std::span<const std::uint8_t> request,
                      std::span<const std::chrono::milliseconds>, const Accept& accept) -> std::optional<Bytes> {
            EXPECT_EQ(from, local.ip);
            EXPECT_EQ(server, router.gateway);
            // Recorded before the script is consulted, so a request that gets no answer is still
            // there to check. The release tests rely on this with an empty script.
            requests.emplace_back(request.begin(), request.end());
            if (answers.empty()) return std::nullopt;
            auto answer = answers.front();
            answers.pop_front();
            // An answer that fails the step's accept test is used up and reported as silence, so
            // the step sees the same result as for a router that never replied.
            if (answer && !accept(*answer)) return std::nullopt;
            return answer;
        };
    }
};

// Builds the 12-byte NAT-PMP address answer: version 0, opcode 128 (request opcode 0 plus 128),
// the result in two big-endian bytes, a four-byte epoch, then the address. Result 3 becomes the
// bytes 0, 3.
Bytes address_answer(std::uint16_t result, Ipv4 ip) {
    return {0, 128, static_cast<std::uint8_t>(result >> 8), static_cast<std::uint8_t>(result), 0, 0, 0, 9,
            ip[0], ip[1], ip[2], ip[3]};
}

// Builds the 16-byte NAT-PMP answer to a UDP mapping request, opcode 129 (1 plus 128), with
// numbers in big-endian order. External port 50000 is 0xC350 and goes out as C3 50; lifetime 3600
// is 0x0E10 and goes out as 00 00 0E 10.
Bytes map_answer(std::uint16_t result, std::uint16_t internal, std::uint16_t external, std::uint32_t lifetime) {
    return {0,
            129,
            static_cast<std::uint8_t>(result >> 8),
            static_cast<std::uint8_t>(result),
            0,
            0,
            0,
            9,
            static_cast<std::uint8_t>(internal >> 8),
            static_cast<std::uint8_t>(internal),
            static_cast<std::uint8_t>(external >> 8),
            static_cast<std::uint8_t>(external),
            static_cast<std::uint8_t>(lifetime >> 24),
            static_cast<std::uint8_t>(lifetime >> 16),
            static_cast<std::uint8_t>(lifetime >> 8),
            static_cast<std::uint8_t>(lifetime)};
}

TEST(NatPmp, MapsWithExactRequestsAndBuildsTheLease) {
    ScriptedRouter r;
    // The step asks for the address first and the mapping second. The lease joins both answers:
    // the IP comes from the first, the port and lifetime from the second.
    r.answers = {address_answer(0, {203, 0, 113, 5}), map_answer(0, 41641, 50000, 3600)};
    StepResult result = nat_pmp::map(router, local, std::nullopt, r.exchange());
    ASSERT_EQ(r.requests.size(), 2u);
    EXPECT_EQ(r.requests[0], (Bytes{0, 0}));
    // 41641 = 0xA2A9, 7200 = 0x1C20: suggested external port = internal port.
    EXPECT_EQ(r.requests[1], (Bytes{0, 1, 0, 0, 0xA2, 0xA9, 0xA2, 0xA9, 0, 0, 0x1C, 0x20}));
    ASSERT_TRUE(result.lease);
    EXPECT_TRUE(result.answered);
    EXPECT_EQ(result.lease->external, (Endpoint{{203, 0, 113, 5}, 50000}));
    // The lease keeps what the router granted, 3600, and not the 7200 that was requested.
    EXPECT_EQ(result.lease->lifetime, 3600u);
    EXPECT_EQ(result.lease->method, Method::nat_pmp);
    EXPECT_EQ(result.lease->local, local);
    EXPECT_EQ(result.lease->router, router);
    EXPECT_EQ(result.lease->nonce, (std::array<std::uint8_t, 12>{}));
}

TEST(NatPmp, AnswersThatGiveNoLease) {
    struct Case {
        const char* what;
        std::deque<std::optional<Bytes>> answers;
        bool answered;
    };
    // answered tells a router that refused or sent unusable values from one that gave no
    // acceptable reply. It follows the exchange that ended the step: in "mapping unanswered" the
    // address reply was fine, yet the silent second exchange makes it false. In "wrong opcode" a
    // 128 answer arrives where 129 is expected, which counts as silence.
    const Case cases[] = {
        {"silent", {std::nullopt}, false},
        {"short address answer", {Bytes{0, 128, 0, 0, 0, 0, 0, 0, 1, 2, 3}}, false},
        {"address refused", {address_answer(3, {0, 0, 0, 0})}, true},
        {"mapping unanswered", {address_answer(0, {203, 0, 113, 5}), std::nullopt}, false},
        {"short mapping answer", {address_answer(0, {203, 0, 113, 5}), Bytes{0, 129, 0, 0, 0, 0, 0, 0}}, false},
        {"mapping refused", {address_answer(0, {203, 0, 113, 5}), map_answer(2, 41641, 50000, 3600)}, true},
        {"other internal port", {address_answer(0, {203, 0, 113, 5}), map_answer(0, 41642, 50000, 3600)}, true},
        {"external port 0", {address_answer(0, {203, 0, 113, 5}), map_answer(0, 41641, 0, 3600)}, true},
        {"lifetime 0", {address_answer(0, {203, 0, 113, 5}), map_answer(0, 41641, 50000, 0)}, true},
        {"wrong opcode", {address_answer(0, {203, 0, 113, 5}), address_answer(0, {203, 0, 113, 5})}, false},
    };
    for (const Case& c : cases) {
        ScriptedRouter r;
        r.answers = c.answers;
        StepResult result = nat_pmp::map(router, local, std::nullopt, r.exchange());
        EXPECT_FALSE(result.lease) << c.what;
        EXPECT_EQ(result.answered, c.answered) << c.what;
    }
}

// The old external port is suggested again only when router, local address, local port and method
// all match the previous lease. Each case below changes one of them and expects the internal port
// as the suggestion.
TEST(NatPmp, RenewalReusesExternalPortOnlyForTheSameMapping) {
    Lease previous;
    previous.router = router;
    previous.local = local;
    previous.external = {{203, 0, 113, 5}, 50000};
    previous.method = Method::nat_pmp;

    // Runs the step once and returns the external port it suggested, read from the mapping
    // request.
    auto suggested = [](const std::optional<Lease>& prev, const Endpoint& from) {
        ScriptedRouter r;
        // The good address answer is needed to get the step as far as its mapping request. The
        // silence after it ends the step once that request is recorded.
        r.answers = {address_answer(0, {203, 0, 113, 5}), std::nullopt};
        // r.exchange() can't be used here: it expects every request to come from local.ip, and one
        // case below sends from 192.168.1.21.
        Exchange ex = [&r, from](const Ipv4&, const Endpoint&, std::span<const std::uint8_t> request,
                                 std::span<const std::chrono::milliseconds>, const Accept&) -> std::optional<Bytes> {
            r.requests.emplace_back(request.begin(), request.end());
            auto a = r.answers.front();
            r.answers.pop_front();
            return a;
        };
        nat_pmp::map(router, from, prev, ex);
        // Bytes 6 and 7 hold the suggested port in big-endian order: C3 50 gives 0xC3 << 8 | 0x50
        // = 50000. at(1) throws if the second request was never sent, which fails the test.
        return static_cast<std::uint16_t>(r.requests.at(1)[6] << 8 | r.requests.at(1)[7]);
    };
    EXPECT_EQ(suggested(previous, local), 50000);
    Endpoint other_port = local;
    other_port.port = 41642;
    EXPECT_EQ(suggested(previous, other_port), 41642);
    Endpoint other_address = local;
    other_address.ip = {192, 168, 1, 21};
    EXPECT_EQ(suggested(previous, other_address), 41641);
    Lease other_router = previous;
    // The gateway's IP stays the same and its port alone changes, which is already enough to make
    // it another router.
    other_router.router.gateway.port = 5350;
    EXPECT_EQ(suggested(other_router, local), 41641);
    Lease other_method = previous;
    other_method.method = Method::pcp;
    EXPECT_EQ(suggested(other_method, local), 41641);
}

TEST(NatPmp, ReleaseSendsZeroLifetime) {
    ScriptedRouter r;
    Lease lease;
    lease.router = router;
    lease.local = local;
    lease.external = {{203, 0, 113, 5}, 50000};
    nat_pmp::release(lease, r.exchange());
    ASSERT_EQ(r.requests.size(), 1u);
    // A release names the mapping by its internal port, 41641 = A2 A9, with external port and
    // lifetime both zero. The lease's 50000 must not appear.
    EXPECT_EQ(r.requests[0], (Bytes{0, 1, 0, 0, 0xA2, 0xA9, 0, 0, 0, 0, 0, 0}));
}

const pcp::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Builds a 60-byte PCP MAP answer: a 24-byte header, then the nonce at 24, protocol 17 (UDP) at
// 36, the ports at 40 and 42 and the external address at 44. Opcode 129 is MAP (1) with the
// response bit 0x80 set.
Bytes pcp_answer(std::uint8_t result, std::uint32_t lifetime, const pcp::Nonce& n, std::uint16_t internal,
                 std::uint16_t external, Ipv4 ip, bool mapped = true) {
    Bytes a(60, 0);
    a[0] = 2;
    a[1] = 129;
    a[3] = result;
    a[4] = static_cast<std::uint8_t>(lifetime >> 24);
    a[5] = static_cast<std::uint8_t>(lifetime >> 16);
    a[6] = static_cast<std::uint8_t>(lifetime >> 8);
    a[7] = static_cast<std::uint8_t>(lifetime);
    std::copy(n.begin(), n.end(), a.begin() + 24);
    a[36] = 17;
    a[40] = static_cast<std::uint8_t>(internal >> 8);
    a[41] = static_cast<std::uint8_t>(internal);
    a[42] = static_cast<std::uint8_t>(external >> 8);
    a[43] = static_cast<std::uint8_t>(external);
    // FF FF in bytes 54 and 55 turns the 16-byte field into ::ffff:a.b.c.d. Without them, and with
    // 0x20 in front, the field is an ordinary IPv6 address that can't be read as an IPv4 one.
    if (mapped) a[54] = a[55] = 0xFF;
    else a[44] = 0x20;
    std::copy(ip.begin(), ip.end(), a.begin() + 56);
    return a;
}

TEST(Pcp, MapRequestIsByteExact) {
    // The arguments after the nonce are the suggested external port and the lifetime: 50000 is C3
    // 50 and 7200 is 1C 20 in the bytes below.
    auto req = pcp::map_request(local, nonce, 50000, 7200);
    const Bytes expected = {
        2, 1, 0, 0, 0, 0, 0x1C, 0x20,                                  // version, MAP, lifetime 7200
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 20,     // client ::ffff:192.168.1.20
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                         // nonce
        17, 0, 0, 0, 0xA2, 0xA9, 0xC3, 0x50,                           // UDP, internal, suggested
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};         // ::ffff:0.0.0.0
    EXPECT_EQ(Bytes(req.begin(), req.end()), expected);
}

TEST(Pcp, AnswerRules) {
    struct Case {
        const char* what;
        std::optional<Bytes> answer;
        bool lease;
        bool answered;
    };
    pcp::Nonce other = nonce;
    // Flips a single bit, so the first byte goes from 1 to 0. A nonce that is nearly right has to
    // be turned down like any other.
    other[0] ^= 1;
    Bytes short_answer = pcp_answer(0, 7200, nonce, 41641, 50000, {203, 0, 113, 5});
    // One byte less than the full 60, which cuts off the end of the external address.
    short_answer.resize(59);
    // A wrong nonce, a short answer or an address that isn't IPv4-mapped counts as no answer at
    // all. A refusal, a zero lifetime, a zero external port or another internal port counts as
    // answered, but without a lease.
    const Case cases[] = {
        {"granted", pcp_answer(0, 7200, nonce, 41641, 50000, {203, 0, 113, 5}), true, true},
        {"silent", std::nullopt, false, false},
        {"short", short_answer, false, false},
        {"other nonce", pcp_answer(0, 7200, other, 41641, 50000, {203, 0, 113, 5}), false, false},
        {"refused", pcp_answer(2, 7200, nonce, 41641, 50000, {203, 0, 113, 5}), false, true},
        {"not IPv4-mapped", pcp_answer(0, 7200, nonce, 41641, 50000, {203, 0, 113, 5}, false), false, false},
        {"other internal port", pcp_answer(0, 7200, nonce, 1, 50000, {203, 0, 113, 5}), false, true},
        {"lifetime 0", pcp_answer(0, 0, nonce, 41641, 50000, {203, 0, 113, 5}), false, true},
        {"external port 0", pcp_answer(0, 7200, nonce, 41641, 0, {203, 0, 113, 5}), false, true},
    };
    for (const Case& c : cases) {
        ScriptedRouter r;
        r.answers = {c.answer};
        // The nonce is passed in, so the scripted answers can echo the value that this request
        // carries.
        StepResult result = pcp::map(router, local, std::nullopt, r.exchange(), nonce);
        EXPECT_EQ(result.lease.has_value(), c.lease) << c.what;
        EXPECT_EQ(result.answered, c.answered) << c.what;
        if (result.lease) {
            EXPECT_EQ(result.lease->external, (Endpoint{{203, 0, 113, 5}, 50000}));
            EXPECT_EQ(result.lease->nonce, nonce);
            EXPECT_EQ(result.lease->lifetime, 7200u);
            EXPECT_EQ(result.lease->method, Method::pcp);
        }
    }
}

TEST(Pcp, RenewalKeepsNonceAndPortAndReleaseUsesThem) {
    Lease previous;
    previous.router = router;
    previous.local = local;
    previous.external = {{203, 0, 113, 5}, 50000};
    previous.nonce = nonce;
    previous.method = Method::pcp;
    ScriptedRouter r;
    pcp::Nonce fresh{};
    // No byte of nonce is 0xEE, so the recorded request shows clearly which of the two nonces was
    // used.
    fresh.fill(0xEE);
    // The script is empty and the results are ignored; the requests are what matters. They pile up
    // in r over the three calls, hence the indexes 0, 1 and 2.
    pcp::map(router, local, previous, r.exchange(), fresh);
    auto expected = pcp::map_request(local, nonce, 50000, 7200);
    EXPECT_EQ(r.requests.at(0), Bytes(expected.begin(), expected.end()));

    // Another local port is another mapping: a fresh nonce and the internal port.
    Endpoint other = local;
    other.port = 5000;
    pcp::map(router, other, previous, r.exchange(), fresh);
    expected = pcp::map_request(other, fresh, 5000, 7200);
    EXPECT_EQ(r.requests.at(1), Bytes(expected.begin(), expected.end()));

    pcp::release(previous, r.exchange());
    // The release repeats the nonce the mapping was made with and asks for lifetime 0. The
    // suggested port is 0 as well, so the lease's 50000 is left out.
    expected = pcp::map_request(local, nonce, 0, 0);
    EXPECT_EQ(r.requests.at(2), Bytes(expected.begin(), expected.end()));
}

// Order of methods, the public-address check and the final failure.
struct Trace {
    std::vector<Method> tried;
    std::vector<Lease> released;
    // What each step returns. A method without an entry gets a default StepResult through
    // operator[], which OrderOfMethods expects to count as silence.
    std::map<Method, StepResult> results;

    // The functions built here point back to this Trace, so it has to live until map_with returns.
    Methods methods() {
        Methods m;
        // Makes one fake step. The inner lambda holds its own copy of method, since the parameter
        // is gone by the time map_with calls it.
        auto step = [this](Method method) {
            return [this, method](const Router&, const Endpoint&, const std::optional<Lease>&) {
                tried.push_back(method);
                return results[method];
            };
        };
        m.nat_pmp = step(Method::nat_pmp);
        m.pcp = step(Method::pcp);
        m.upnp = step(Method::upnp);
        m.release = [this](const Lease& l) { released.push_back(l); };
        return m;
    }
};

// Uses the same router and local endpoint that the tests pass to map_with, so such a lease belongs
// to the mapping being renewed.
Lease lease_of(Method method, Ipv4 external) {
    Lease l;
    l.router = router;
    l.local = local;
    l.external = {external, 50000};
    l.method = method;
    return l;
}

TEST(PortmapMap, OrderOfMethods) {
    Trace t;
    EXPECT_EQ(std::get<Failure>(map_with(t.methods(), router, local, std::nullopt)), Failure::no_answer);
    EXPECT_EQ(t.tried, (std::vector<Method>{Method::nat_pmp, Method::pcp, Method::upnp}));

    Trace u;
    // The method of the previous lease moves to the front and the other two keep their usual order
    // behind it.
    map_with(u.methods(), router, local, lease_of(Method::upnp, {203, 0, 113, 5}));
    EXPECT_EQ(u.tried, (std::vector<Method>{Method::upnp, Method::nat_pmp, Method::pcp}));

    Trace p;
    map_with(p.methods(), router, local, lease_of(Method::pcp, {203, 0, 113, 5}));
    EXPECT_EQ(p.tried, (std::vector<Method>{Method::pcp, Method::nat_pmp, Method::upnp}));
}

TEST(PortmapMap, FirstLeaseWinsAndFailuresAreTold) {
    Trace t;
    // An answer without a lease, in other words a refusal, doesn't end the search; PCP is still
    // tried next.
    t.results[Method::nat_pmp] = {std::nullopt, true};
    t.results[Method::pcp] = {lease_of(Method::pcp, {100, 128, 0, 1}), true};
    auto result = map_with(t.methods(), router, local, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Lease>(result));
    EXPECT_EQ(std::get<Lease>(result).method, Method::pcp);
    // UPnP isn't tried once PCP has given a usable lease.
    EXPECT_EQ(t.tried.size(), 2u);

    Trace refused;
    refused.results[Method::nat_pmp] = {std::nullopt, true};
    // One refusal is enough for refused, even though PCP and UPnP stayed silent after it.
    EXPECT_EQ(std::get<Failure>(map_with(refused.methods(), router, local, std::nullopt)), Failure::refused);
}

TEST(PortmapMap, PrivateExternalAddressIsDeletedAndBehindAnother) {
    Trace t;
    const Lease inner = lease_of(Method::nat_pmp, {192, 168, 0, 10});
    t.results[Method::nat_pmp] = {inner, true};
    EXPECT_EQ(std::get<Failure>(map_with(t.methods(), router, local, std::nullopt)), Failure::behind_another);
    // The granted mapping is of no use and has to be given back, exactly once, so that it doesn't
    // stay on the router.
    ASSERT_EQ(t.released.size(), 1u);
    EXPECT_EQ(t.released[0], inner);
    EXPECT_EQ(t.tried.size(), 1u);  // no further methods
}

// A UDP server on loopback that answers after dropping the first `drop` requests.
class LoopbackRouter {
public:
    // The socket is bound before the thread starts, so endpoint() is valid as soon as the
    // constructor returns and early requests wait in the socket's queue.
    explicit LoopbackRouter(int drop, Bytes answer) : drop_(drop), answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // Binding to port 0 let the kernel choose a free port; getsockname tells which one.
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        // Without a receive timeout the thread would wait forever when fewer than drop + 1
        // requests arrive, and the destructor's join would hang with it.
        timeval tv{3, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            // Takes drop_ + 1 requests. With drop_ = 2, rounds 0 and 1 are swallowed and round 2
            // is answered.
            for (int i = 0; i <= drop_; ++i) {
                std::uint8_t buf[1500];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n < 0) return;
                ++received_;
                if (i == drop_) {
                    // Opcode 7 isn't the expected 128. The junk goes out ahead of the real answer,
                    // so ask has to keep listening after a datagram it rejects.
                    const Bytes junk{0, 7, 0, 0};  // ignored by the accept test
                    ::sendto(fd_, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
                    ::sendto(fd_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
                }
            }
        });
    }
    ~LoopbackRouter() {
        // Joined before the socket is closed, because the thread may still be reading from it.
        thread_.join();
        ::close(fd_);
    }
    Endpoint endpoint() const { return {{127, 0, 0, 1}, port_}; }
    int received() const { return received_; }

private:
    int drop_;
    Bytes answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> received_{0};
    std::thread thread_;
};

TEST(PortmapAsk, ResendsAtEachDeadlineUntilAnswered) {
    const Bytes answer = address_answer(0, {203, 0, 113, 5});
    LoopbackRouter r(2, answer);
    // Two requests are dropped and three deadlines are given, so the third send is the one that
    // gets the answer. The long last deadline leaves room for a slow machine.
    const std::chrono::milliseconds deadlines[] = {std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                                   std::chrono::milliseconds(2000)};
    auto got = ask({127, 0, 0, 1}, r.endpoint(), nat_pmp::external_address_request, deadlines,
                   accept_opcode(0, 128));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, answer);
}

// A closed UDP port on loopback produces an error rather than silence, and ask has to give up on
// that error without using its remaining deadlines.
TEST(PortmapAsk, RefusedPortEndsAtOnce) {
    // Find a free port, then close it so the kernel answers port-unreachable.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    const auto start = std::chrono::steady_clock::now();
    auto got = ask({127, 0, 0, 1}, Endpoint{{127, 0, 0, 1}, ntohs(sa.sin_port)}, nat_pmp::external_address_request,
                   map_deadlines, accept_opcode(0, 128));
    EXPECT_FALSE(got);
    // The bound lies just under the full exchange, so running through all the deadlines would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));  // a full exchange takes 1.5 s
}

TEST(PortmapLocalAddress, LoopbackGatewayGivesLoopback) {
    EXPECT_EQ(local_address({127, 0, 0, 1}), (Ipv4{127, 0, 0, 1}));
}

}  // namespace
}  // namespace quillmere_net::portmap
