// The per-address handshake budget: its buckets, and the bounded table under floods of ever new
// sender addresses.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>

#include "core/wg/handshake_limiter.h"

namespace quillmere_net::wg {
namespace {

using namespace std::chrono_literals;
using Instant = HandshakeLimiter::Instant;
using Verdict = HandshakeLimiter::Verdict;

std::array<std::uint8_t, 4> v4(std::uint32_t n) {
    return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

TEST(WgHandshakeLimiter, EachAddressGetsABurstThenTwentyASecond) {
    HandshakeLimiter limiter;
    const Instant t0 = Instant{} + 5000s;
    const std::array<std::uint8_t, 4> one = {192, 0, 2, 1}, two = {192, 0, 2, 2};
    std::array<std::uint8_t, 16> six_a{0x20, 0x01, 0x0d, 0xb8}, six_b = six_a, six_other = six_a;
    six_b[15] = 9;       // same /64
    six_other[7] = 1;    // another /64
    const auto allowed = [&](std::span<const std::uint8_t> source, Instant at, int tries) {
        int n = 0;
        for (int i = 0; i < tries; ++i) n += limiter.allow(source, at) == Verdict::allowed;
        return n;
    };
    EXPECT_TRUE(limiter.has_token(one, t0));
    EXPECT_EQ(allowed(one, t0, 100), 5);                // the burst, then nothing
    EXPECT_FALSE(limiter.has_token(one, t0));
    EXPECT_TRUE(limiter.has_token(one, t0 + 50ms));      // looking takes nothing
    EXPECT_TRUE(limiter.has_token(one, t0 + 50ms));
    EXPECT_EQ(allowed(two, t0, 100), 5);                // another address has its own
    EXPECT_EQ(allowed(one, t0 + 50ms, 100), 1);         // one token per 50 ms
    EXPECT_EQ(allowed(one, t0 + 1050ms, 100), 5);       // refilled to the burst, no more
    int over_ten_seconds = 0;
    for (int ms = 1060; ms < 11'060; ms += 5) over_ten_seconds += allowed(one, t0 + std::chrono::milliseconds(ms), 3);
    EXPECT_NEAR(over_ten_seconds, 200, 2);
    EXPECT_EQ(allowed(six_a, t0, 100), 5);
    EXPECT_EQ(allowed(six_b, t0, 100), 0);              // counted with its /64
    EXPECT_EQ(allowed(six_other, t0, 100), 5);
    EXPECT_EQ(allowed({}, t0, 100), 100);               // no address, nothing to count by
    // Addresses whose buckets refilled leave the table as newcomers arrive.
    EXPECT_EQ(limiter.tracked(), 4u);
    EXPECT_EQ(limiter.allow(v4(0xC0000203), t0 + 60s), Verdict::allowed);
    EXPECT_EQ(limiter.tracked(), 1u);
}

// A million initiations from distinct (spoofed) addresses in about a second, as a flooder with
// a raw socket sends them: the sender that comes next, and the ones it keeps hearing from, are
// never shut out, and the table stays within its bound and empties afterwards.
// Wrong mac1s list an address only as a steady flood from it: 256 within a second, counted
// apart from its budget; a sender at the rate of a peer with a stale key, or a flood spread over
// ever new addresses, is never listed.
TEST(WgHandshakeLimiter, WrongMac1sListOnlyASteadyFloodFromOneAddress) {
    HandshakeLimiter limiter;
    const Instant t0 = Instant{} + 5000s;
    const auto listings = [&](std::span<const std::uint8_t> source, Instant from, std::chrono::nanoseconds gap,
                              int count) {
        int n = 0;
        for (int i = 0; i < count; ++i) n += limiter.wrong_mac1(source, from + gap * i);
        return n;
    };
    const auto one = v4(0xC0000201), two = v4(0xC0000202);
    EXPECT_EQ(listings(one, t0, 1ms, 255), 0);
    EXPECT_EQ(listings(one, t0 + 255ms, 1ms, 1), 1);       // the 256th within the second
    EXPECT_EQ(listings(one, t0 + 256ms, 1ms, 300), 0);     // listed once, not again and again
    EXPECT_TRUE(limiter.has_token(one, t0 + 600ms));        // its budget is untouched
    EXPECT_EQ(listings(two, t0, 4ms, 1000), 0);             // 250 a second
    std::uint32_t fresh = 0x0B000000;
    int listed = 0;
    for (int i = 0; i < 100000; ++i) listed += limiter.wrong_mac1(v4(fresh++), t0 + 1us * i);
    EXPECT_EQ(listed, 0);
}

TEST(WgHandshakeLimiter, AFloodOfNewAddressesNeverShutsOutTheNextSender) {
    HandshakeLimiter limiter;
    const Instant t0 = Instant{} + 5000s;
    const auto real = v4(0xC0000201);  // 192.0.2.1, heard from now and then during the flood
    std::uint64_t crowded = 0;
    Instant now = t0;
    for (std::uint32_t i = 0; i < 1'000'000; ++i) {
        now = t0 + std::chrono::microseconds(i);
        const auto spoofed = v4(0x0A000000 + i);
        ASSERT_TRUE(limiter.has_token(spoofed, now)) << i;
        const Verdict v = limiter.allow(spoofed, now);
        ASSERT_NE(v, Verdict::limited) << i;
        crowded += v == Verdict::cookie_first;
        if (i % 100'000 == 0) {
            ASSERT_TRUE(limiter.has_token(real, now)) << i;
            EXPECT_NE(limiter.allow(real, now), Verdict::limited) << i;
        }
        ASSERT_LE(limiter.tracked(), HandshakeLimiter::max_addresses);
    }
    // A quarter of a second holds 250,000 newcomers at this rate: far more than the table, so
    // most of them were asked for a cookie.
    EXPECT_GT(crowded, 500'000u);
    const auto next = v4(0xC0000202);
    EXPECT_TRUE(limiter.has_token(next, now));
    EXPECT_NE(limiter.allow(next, now), Verdict::limited);
    // A quarter of a second later everything has refilled: plain budgets again, and on the
    // node's next periodic pass the table empties.
    EXPECT_EQ(limiter.allow(v4(0xC0000203), now + 300ms), Verdict::allowed);
    limiter.expire(now + 600ms);
    EXPECT_EQ(limiter.tracked(), 0u);
}

// The table against a plain model of the same rules (a map, scanned for the least recently
// heard address), over random traffic from a small pool of addresses through a small table:
// every verdict and the number of addresses held agree.
TEST(WgHandshakeLimiter, AgreesWithAPlainModelUnderRandomTraffic) {
    constexpr std::size_t capacity = 16;
    HandshakeLimiter limiter(capacity);
    struct Bucket {
        std::int64_t tokens;
        Instant last;
        std::uint64_t heard;
    };
    std::map<std::uint32_t, Bucket> model;
    const std::int64_t token = 50'000'000, full = 5 * token;
    const auto ns = [](Instant a, Instant b) {
        return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count(), 0);
    };
    std::mt19937 random(7);
    Instant now = Instant{} + 100s;
    std::uint64_t order = 0;
    for (int step = 0; step < 200'000; ++step) {
        now += std::chrono::microseconds(random() % (step % 5000 < 2500 ? 2000 : 40000));
        const std::uint32_t who = random() % (step % 20000 < 10000 ? 24 : 12);
        const auto address = v4(0xC6336400 + who);
        Verdict expected = Verdict::allowed;
        if (auto it = model.find(who); it != model.end()) {
            Bucket& b = it->second;
            b.tokens = std::min(full, b.tokens + ns(b.last, now));
            b.last = now;
            b.heard = ++order;
            if (b.tokens < token) expected = Verdict::limited;
            else b.tokens -= token;
        } else {
            std::erase_if(model, [&](const auto& e) { return ns(e.second.last, now) >= full; });
            if (model.size() >= capacity) {
                auto oldest = model.begin();
                for (auto it = model.begin(); it != model.end(); ++it)
                    if (it->second.heard < oldest->second.heard) oldest = it;
                model.erase(oldest);
                expected = Verdict::cookie_first;
            }
            model[who] = Bucket{full - token, now, ++order};
        }
        EXPECT_EQ(limiter.has_token(address, now), expected != Verdict::limited) << step;
        ASSERT_EQ(limiter.allow(address, now), expected) << step;
        ASSERT_EQ(limiter.tracked(), model.size()) << step;
    }
}

}  // namespace
}  // namespace quillmere_net::wg
