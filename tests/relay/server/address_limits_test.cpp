/*
 * Drives AddressLimits and OperatorLog with time points passed in by hand, so that refills and
 * quiet gaps are tested without sleeping. An address key is built from raw bytes, admit() checks
 * it against a cap on held links and a rate, and release() gives a link back. Entries stay until
 * prune() finds them idle and refilled. OperatorLog hands its lines to a callback, which here
 * collects them in a vector.
 */
#include "relay/server/address_limits.h"

#include <gtest/gtest.h>

#include "relay/server/operator_log.h"

namespace qm::relay {
namespace {

using namespace std::chrono_literals;
// An hour past the clock's epoch, so t0 differs from a default-constructed time point.
const auto t0 = AddressLimits::Clock::time_point{} + 1h;

TEST(RelayAddressLimits, CapsLinksPerAddressUntilOneIsReleased) {
    // The rate of 1000 is far above the handful of calls here, so a refusal can come only from the
    // cap of 2 links.
    AddressLimits limits(2, 1000);
    const auto a = address_key_v4({10, 0, 0, 1}), b = address_key_v4({10, 0, 0, 2});
    EXPECT_EQ(limits.admit(a, t0), Admission::allowed);
    EXPECT_EQ(limits.admit(a, t0), Admission::allowed);
    EXPECT_EQ(limits.admit(a, t0), Admission::too_many_links);
    EXPECT_EQ(limits.admit(b, t0), Admission::allowed);  // another address is not affected
    limits.release(a);
    EXPECT_EQ(limits.admit(a, t0), Admission::allowed);
}

TEST(RelayAddressLimits, RateHasABurstOfOneSecondAndRefillsWithTime) {
    AddressLimits limits(1000, 4);
    const auto a = address_key_v4({192, 0, 2, 7});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(limits.admit(a, t0), Admission::allowed) << i;
    EXPECT_EQ(limits.admit(a, t0), Admission::too_fast);
    EXPECT_EQ(limits.admit(a, t0 + 100ms), Admission::too_fast);  // 0.4 of a token back
    // At 4 tokens a second, 300 ms bring back 1.2: enough for this admission, while the 0.2 left
    // over refuses the next one at the same instant.
    EXPECT_EQ(limits.admit(a, t0 + 300ms), Admission::allowed);
    // Refused attempts spend too: hammering never gets through faster than the rate.
    EXPECT_EQ(limits.admit(a, t0 + 300ms), Admission::too_fast);
}

TEST(RelayAddressLimits, IPv6CountsPerSlash64AndMappedIPv4AsIPv4) {
    AddressLimits limits(1, 1000);
    std::array<std::uint8_t, 16> one{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    auto same_block = one;
    // Byte 15 lies in the lower half of the address, so the /64 stays the same; byte 7, changed
    // below, is the last one of the /64 prefix.
    same_block[15] = 2;
    auto other_block = one;
    other_block[7] = 2;
    EXPECT_EQ(limits.admit(address_key_v6(one), t0), Admission::allowed);
    EXPECT_EQ(limits.admit(address_key_v6(same_block), t0), Admission::too_many_links);
    EXPECT_EQ(limits.admit(address_key_v6(other_block), t0), Admission::allowed);

    const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 9};
    EXPECT_EQ(address_key_v6(mapped), address_key_v4({10, 0, 0, 9}));
    auto also_mapped = mapped;
    also_mapped[15] = 10;  // a different IPv4 address behind the same mapped prefix
    EXPECT_NE(address_key_v6(also_mapped), address_key_v6(mapped));
}

TEST(RelayAddressLimits, ForgetsIdleAddressesOnlyOnceTheirRateRefilled) {
    AddressLimits limits(10, 10);
    const auto a = address_key_v4({10, 1, 1, 1}), b = address_key_v4({10, 1, 1, 2});
    ASSERT_EQ(limits.admit(a, t0), Admission::allowed);
    ASSERT_EQ(limits.admit(b, t0), Admission::allowed);
    limits.release(b);
    // At 10 tokens a second, 50 ms return only half of the token b spent. Forgetting b now would
    // hand it a full burst again on its next visit.
    limits.prune(t0 + 50ms);
    EXPECT_EQ(limits.tracked(), 2u);  // b's spent token is not back yet
    limits.prune(t0 + 1s);
    EXPECT_EQ(limits.tracked(), 1u);  // a still holds a link
}

TEST(RelayOperatorLog, OneLinePerKindAtOnceThenAtMostOnePerGapWithTheCount) {
    std::vector<std::string> lines;
    OperatorLog log([&](const std::string& line) { lines.push_back(line); }, 10s);
    log.note(Event::address_links, t0);
    log.note(Event::address_links, t0 + 1s);
    log.note(Event::address_links, t0 + 2s);
    log.note(Event::write_stall, t0 + 2s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "refused-429-links: refused 429: an address holds its most links");
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the wording free.
    EXPECT_EQ(lines[1].rfind("timeout-write-stall: ", 0), 0u);
    log.note(Event::address_links, t0 + 10s);
    ASSERT_EQ(lines.size(), 3u);
    // The 3 are the notes at 1 s, 2 s and 10 s: the two held back plus the one that prints this
    // line.
    EXPECT_NE(lines[2].find("(3 since the last such line)"), std::string::npos) << lines[2];
    EXPECT_EQ(log.count(Event::address_links), 4u);
    EXPECT_EQ(log.counts_text(), "refused-429-links=4 timeout-write-stall=1");
}

}  // namespace
}  // namespace qm::relay
