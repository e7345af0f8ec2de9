/*
 * Runs StunClient on made-up instants and hand-built answers, without sockets. send_due yields the
 * requests due at a given time, handle takes the replies, and mapped, next_due and nat_kind show
 * the outcome. An answer counts only while its transaction is in flight, so the tests call
 * send_due first and let answer() look up the current id in server_states().
 */
#include <gtest/gtest.h>

#include "core/stun/client.h"

namespace quillmere_net::stun {
namespace {

using namespace std::chrono_literals;

const Instant t0{};
const Address server_a = Address::v4({192, 0, 2, 1}, 3478);
const Address server_b = Address::v4({192, 0, 2, 2}, 19302);

// The short list sets the first four bytes and zeroes the rest, so servers differ only in the last
// byte.
Address v6_server(std::uint8_t last) {
    Address a;
    a.v6 = true;
    a.ip = {0x20, 0x01, 0x0d, 0xb8};
    a.ip[15] = last;
    a.port = 3478;
    return a;
}

// Counts transaction ids so every request gets a distinct one.
StunClient::Random counter() {
    // The count lives inside the lambda, so each client made with its own counter() starts at id
    // 1. It is a single byte and would repeat after 256 requests, far more than a test sends.
    return [n = std::uint8_t{0}](std::span<std::uint8_t> out) mutable {
        std::fill(out.begin(), out.end(), 0);
        out[0] = ++n;
    };
}

// Answers the request in flight to `server` with `seen` as the reflexive address.
bool answer(StunClient& c, const Address& server, const Address& seen, Instant now) {
    // A server whose sent_at is empty has no request in flight and is passed over. The result is
    // that of handle: true when the mapped address changed.
    for (const Server& s : c.server_states())
        if (s.addr == server && s.sent_at) return c.handle(binding_response(s.transaction, seen), now);
    ADD_FAILURE() << "no request in flight";
    return false;
}

TEST(StunClient, RetryScheduleGiveUpAndRefresh) {
    StunClient c({server_a}, 25s, t0, counter());
    std::vector<std::chrono::milliseconds> sent_at;
    c.send_due(t0);
    ASSERT_TRUE(answer(c, server_a, Address::v4({198, 51, 100, 7}, 40000), t0));
    EXPECT_EQ(c.next_due(), t0 + 25s);

    // The server goes silent: requests at 0, 0.5, 1.5 and 3.5 s after the refresh, given up at 7.5 s.
    const Instant r = t0 + 25s;
    // The waits double from 0.5 s to 1, 2 and 4 s, which adds up to 7.5 s. The next request
    // follows 25 s later, at 32.5 s. Steps of 100 ms land on each of these instants.
    for (auto ms = 0ms; ms <= 32500ms; ms += 100ms)
        if (!c.send_due(r + ms).empty()) sent_at.push_back(ms);
    EXPECT_EQ(sent_at, (std::vector<std::chrono::milliseconds>{0ms, 500ms, 1500ms, 3500ms, 32500ms}));
    // At 7.5 s the mapped address was dropped; the retry 25 s later starts over.
    StunClient d({server_a}, 25s, t0, counter());
    d.send_due(t0);
    answer(d, server_a, Address::v4({198, 51, 100, 7}, 40000), t0);
    // The second client repeats the sends up to 3.5 s, so the moment of giving up can be looked at
    // by itself. The old address is still reported while the retries run.
    for (auto ms : {0ms, 500ms, 1500ms, 3500ms}) d.send_due(r + ms);
    EXPECT_EQ(d.mapped().size(), 1u);
    // This call sends nothing, but it is the one that drops the address and sets the next try to
    // 7.5 + 25 = 32.5 s after the refresh.
    EXPECT_TRUE(d.send_due(r + 7500ms).empty());
    EXPECT_TRUE(d.mapped().empty());
    EXPECT_EQ(d.next_due(), r + 7500ms + 25s);
}

TEST(StunClient, LateRetryAnswerKeepsAddressAndResetsAttempts) {
    StunClient c({server_a}, 25s, t0, counter());
    const Address seen = Address::v4({198, 51, 100, 7}, 40000);
    c.send_due(t0);
    answer(c, server_a, seen, t0);
    const Instant r = t0 + 25s;
    for (auto ms : {0ms, 500ms, 1500ms, 3500ms}) c.send_due(r + ms);
    // Four requests went out, and attempts counts the three retries after the first.
    EXPECT_EQ(c.server_states()[0].attempts, 3u);
    EXPECT_FALSE(answer(c, server_a, seen, r + 4s));  // same address: no change
    EXPECT_EQ(c.server_states()[0].attempts, 0u);
    EXPECT_EQ(c.mapped(), std::vector<Address>{seen});
}

TEST(StunClient, IgnoresStaleDuplicateAndUnknownAnswers) {
    StunClient c({server_a}, 25s, t0, counter());
    auto requests = c.send_due(t0);
    ASSERT_EQ(requests.size(), 1u);
    Transaction first{};
    // The transaction id is the last 12 bytes of the 20-byte request, after type, length and magic
    // cookie.
    std::copy(requests[0].bytes.begin() + 8, requests[0].bytes.end(), first.begin());
    c.send_due(t0 + 500ms);  // a retry with a new transaction
    // The retry replaced the transaction id, so a reply to the first request no longer matches.
    EXPECT_FALSE(c.handle(binding_response(first, Address::v4({1, 2, 3, 4}, 5)), t0 + 600ms));
    const Address seen = Address::v4({198, 51, 100, 7}, 40000);
    EXPECT_TRUE(answer(c, server_a, seen, t0 + 700ms));
    Transaction current = c.server_states()[0].transaction;
    // The id is right but its request has been answered already, so the second reply must not
    // overwrite the address.
    EXPECT_FALSE(c.handle(binding_response(current, Address::v4({1, 2, 3, 4}, 5)), t0 + 800ms));
    EXPECT_EQ(c.mapped(), std::vector<Address>{seen});
    EXPECT_FALSE(c.handle(binding_request(current), t0 + 800ms));
}

TEST(StunClient, NatKind) {
    const Address p0 = Address::v4({198, 51, 100, 7}, 40000);
    const Address p1 = Address::v4({198, 51, 100, 7}, 40001);
    struct Case {
        const char* what;
        std::vector<Address> servers;
        // Matched to servers by index; an empty entry is a server that stays silent.
        std::vector<std::optional<Address>> answers;
        std::vector<Address> local;
        NatKind expected;
    };
    // Two answers from one family are needed to compare mappings: ports 40000 and 40001 mean
    // address-dependent. A mapped address that is also local means open, even with one answer. The
    // family is that of the server, not of the address it reports, so p0 serves for v6 servers
    // too.
    const Case cases[] = {
        {"none", {}, {}, {}, NatKind::unknown},
        {"different ports", {server_a, server_b}, {p0, p1}, {}, NatKind::address_dependent},
        {"same address", {server_a, server_b}, {p0, p0}, {}, NatKind::endpoint_independent},
        {"one answer", {server_a, server_b}, {p0, std::nullopt}, {}, NatKind::unknown},
        {"one answer, local", {server_a, server_b}, {p0, std::nullopt}, {p0}, NatKind::open},
        {"v4 silent, one v6", {server_a, v6_server(1)}, {std::nullopt, p0}, {}, NatKind::unknown},
        {"two v6 agree", {server_a, v6_server(1), v6_server(2)}, {std::nullopt, p0, p0}, {},
         NatKind::endpoint_independent},
        {"v4 unknown falls to v6", {server_a, v6_server(1), v6_server(2)}, {p0, p1, p0}, {},
         NatKind::address_dependent},
    };
    for (const Case& c : cases) {
        StunClient client(c.servers, 25s, t0, counter());
        client.set_local(c.local);
        // Must come before the answers, which need a request in flight.
        client.send_due(t0);
        for (std::size_t i = 0; i < c.answers.size(); ++i)
            if (c.answers[i]) answer(client, c.servers[i], *c.answers[i], t0);
        EXPECT_EQ(client.nat_kind(), c.expected) << c.what;
    }
}

TEST(StunClient, SetServersStartsOver) {
    StunClient c({server_a}, 25s, t0, counter());
    c.set_local({Address::v4({10, 0, 0, 1}, 1)});
    c.send_due(t0);
    answer(c, server_a, Address::v4({198, 51, 100, 7}, 40000), t0);
    // The old address is discarded and both servers are due at once, not after the 25 s interval.
    c.set_servers({server_a, server_b}, t0 + 1s);
    EXPECT_TRUE(c.mapped().empty());
    EXPECT_EQ(c.next_due(), t0 + 1s);
    EXPECT_EQ(c.send_due(t0 + 1s).size(), 2u);
    EXPECT_EQ(c.servers(), (std::vector<Address>{server_a, server_b}));
    StunClient empty({}, 25s, t0);
    EXPECT_TRUE(empty.send_due(t0).empty());
    // With no servers there is no next instant at all, so a caller must handle the empty value.
    EXPECT_FALSE(empty.next_due());
}

}  // namespace
}  // namespace quillmere_net::stun
