/*
 * Pins down the address rules used to judge networks, and the detector that decides whether a
 * network observation differs from the last. Most tests are tables of text in and verdict out,
 * with no set-up between rows. The detector test is different: a single NetworkChange sees all the
 * rows in turn, and each verdict depends on the observation before it. Malformed text has to give
 * a plain refusal or come back unchanged.
 */
#include "kit/reach/network_change.h"
#include "kit/reach/network_info.h"

#include <gtest/gtest.h>

namespace qm::reach {
namespace {

TEST(NetworkInfoRules, AddressTestsHoldOnTheirTable) {
    // Names the function a row is meant for, so that one table can serve three predicates. The
    // switch below picks the call.
    enum Rule { overlay, pairing, sameLan };
    const struct {
        Rule rule;
        const char* address;
        bool expected;
    } cases[] = {
        {overlay, "10.77.3.4", true},
        {overlay, "::ffff:10.77.3.4", true},
        {overlay, "::ffff:a4d:304", true},
        {overlay, "fd71:6c6d:7265::5%qm0", true},
        {overlay, "FD71:6C6D:7265:1::5", true},
        {overlay, "10.78.0.1", false},
        {overlay, "fd71:6c6d:7266::1", false},
        {overlay, "10.77.3", false},
        {overlay, "not an address", false},
        {pairing, "192.168.1.20%en0", true},
        {pairing, "::ffff:192.168.1.20", true},
        {pairing, "fe80::1%eth0", true},
        {pairing, "100.100.1.1", false},  // local, but the shared address space
        {pairing, "10.77.0.9", false},    // the overlay
        {pairing, "fd7a:115c:a1e0::1", false},
        {pairing, "8.8.8.8", false},
        {pairing, "192.168.1.300", false},
        {pairing, "fd00::zz", false},
        // Only the host's own, interface-independent answers: loopback and what pairing refuses.
        {sameLan, "127.0.0.1", true},
        {sameLan, "::1", true},
        {sameLan, "::ffff:127.0.0.1", true},
        {sameLan, "8.8.8.8", false},
        {sameLan, "10.77.3.9", false},
        {sameLan, "192.168.1.300", false},
        {sameLan, "fe80::zz", false},
    };
    // The mapped forms go through the same rules as plain IPv4: in ::ffff:a4d:304, 0a4d is 10.77
    // and 0304 is 3.4, so it counts as 10.77.3.4. For IPv6 the first three groups decide, which is
    // why fd71:6c6d:7265:1::5 is in and fd71:6c6d:7266::1 is out. A scope such as %qm0 does not
    // disturb the match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        switch (c.rule) {
            case overlay: EXPECT_EQ(NetworkInfo::isQuillmereNetwork(c.address), c.expected); break;
            case pairing: EXPECT_EQ(NetworkInfo::allowsPairing(c.address), c.expected); break;
            case sameLan: EXPECT_EQ(NetworkInfo::isOnSameLAN(c.address), c.expected); break;
        }
    }
}

TEST(NetworkInfoRules, NetworksCanonicalFormsAndGlobalAddresses) {
    EXPECT_TRUE(NetworkInfo::isOnNetwork("192.168.1.77", "192.168.1.0", 24));
    EXPECT_TRUE(NetworkInfo::isOnNetwork("192.168.1.77", "192.168.1.77", 32));
    // Just the first 8 bits are compared here, so 200 against 0 in the second byte makes no
    // difference.
    EXPECT_TRUE(NetworkInfo::isOnNetwork("10.200.0.1", "10.0.0.0", 8));
    EXPECT_FALSE(NetworkInfo::isOnNetwork("192.168.2.77", "192.168.1.0", 24));
    // A length of 0 would match every address, and 33 is more than an IPv4 address has bits. Both
    // are answered with false instead of being used as a mask.
    EXPECT_FALSE(NetworkInfo::isOnNetwork("192.168.1.77", "192.168.1.0", 0));
    EXPECT_FALSE(NetworkInfo::isOnNetwork("192.168.1.77", "192.168.1.0", 33));
    EXPECT_FALSE(NetworkInfo::isOnNetwork("fe80::1", "fe80::", 64)) << "IPv4 only";

    const std::pair<const char*, const char*> canonical[] = {
        {"::FFFF:192.168.0.1", "192.168.0.1"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
        {"fe80::1%en0", "fe80::1"},
        {"FD71:6C6D:7265:0:0:0:0:5", "fd71:6c6d:7265::5"},
        {"192.168.0.1", "192.168.0.1"},
        {"mac.local", "mac.local"},
        {"", ""},
    };
    // Mapped addresses come out as dotted IPv4, scopes are dropped and hexadecimal is lowered.
    // Where two runs of zeros are equally long the first is shortened, giving 2001:db8::1:0:0:1.
    // Text that is no address passes through unchanged, so host names can be given too.
    for (const auto& [input, expected] : canonical) EXPECT_EQ(NetworkInfo::canonical(input), expected) << input;
    // A NUL inside the text ends no address early: "::ffff:a4d:30" followed by more bytes is no
    // mapped 10.77.0.48 (found by fuzzing, where canonical and the overlay rule disagreed).
    const std::string withNul("::ffff:a4d:30\0.1", 16);
    EXPECT_EQ(NetworkInfo::canonical(withNul), withNul);
    EXPECT_FALSE(NetworkInfo::isQuillmereNetwork(withNul));
    // The length of 4 keeps the NUL in the string. Without it this would be plain ::1, which is
    // local.
    EXPECT_FALSE(NetworkInfo::isLocal(std::string("::1\0", 4)));

    const std::vector<NetworkInfo::InterfaceAddress> addresses{
        {"en0", "2a01:e0a::5", true}, {"en0", "fd12::1", true}, {"en0", "fe80::1", true},
        {"en0", "192.168.1.2", false}, {"en1", "3fff::9", true}, {"en1", "2001:db8::1", true}};
    // The unique local fd12::1, the link-local fe80::1 and the IPv4 address are left out. The rest
    // keep the order of the input across interfaces.
    EXPECT_EQ(NetworkInfo::globalIPv6(addresses), (std::vector<std::string>{"2a01:e0a::5", "3fff::9", "2001:db8::1"}));
}

TEST(NetworkInfoRules, GatewayListingsAndWakePackets) {
    EXPECT_EQ(NetworkInfo::parseGateway("   route to: default\ndestination: default\n       mask: default\n"
                                        "    gateway: 192.168.1.1\n  interface: en0\n"),
              "192.168.1.1");
    // The value itself contains colons, so it has to be everything after the label's colon, with
    // the blanks on both sides trimmed.
    EXPECT_EQ(NetworkInfo::parseGateway("\n\n  gateway:   fe80::1  \n"), "fe80::1");
    EXPECT_EQ(NetworkInfo::parseGateway("route: writing to routing socket: not in table\n"), std::nullopt);
    EXPECT_EQ(NetworkInfo::parseGateway(""), std::nullopt);

    const auto packet = NetworkInfo::magicPacket("AA:bb:cc:dd:ee:ff");
    ASSERT_TRUE(packet.has_value());
    // 6 bytes of 0xff and 16 copies of the 6-byte hardware address: 6 + 16 * 6 = 102.
    ASSERT_EQ(packet->size(), 102u);
    EXPECT_EQ(std::vector<std::uint8_t>(packet->begin(), packet->begin() + 6), std::vector<std::uint8_t>(6, 0xff));
    for (std::size_t i = 6; i < 102; i += 6) {
        EXPECT_EQ(std::vector<std::uint8_t>(packet->begin() + i, packet->begin() + i + 6),
                  (std::vector<std::uint8_t>{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    }
    EXPECT_EQ(NetworkInfo::magicPacket("aa-bb-cc-dd-ee-ff"), packet);
    EXPECT_EQ(NetworkInfo::magicPacket("aa:bb:cc:dd:ee:ff:zz"), packet) << "an unreadable piece is skipped";
    EXPECT_EQ(NetworkInfo::magicPacket("aa::bb:cc:dd:ee:ff"), packet) << "empty pieces are dropped";
    // What counts is the number of readable bytes left over, which must be six. These leave five,
    // seven, five because 100 does not fit in a byte, and none.
    for (const char* bad : {"aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:01", "aa:bb:cc:dd:ee:100", ""}) {
        EXPECT_EQ(NetworkInfo::magicPacket(bad), std::nullopt) << bad;
    }
}

TEST(NetworkChangeRules, OnlyRealChangesCount) {
    const net::PathSnapshot path{"satisfied", {{"en0", "wiredEthernet"}, {"wl0", "wifi"}}, {"192.168.1.1", "fe80::1%en0"}};
    const std::vector<NetworkInfo::InterfaceAddress> addresses{
        {"en0", "192.168.1.20", false}, {"en0", "fe80::aa", true}, {"wl0", "10.0.0.7", false}};

    auto reordered = path;
    std::swap(reordered.gateways[0], reordered.gateways[1]);
    auto swappedInterfaces = path;
    std::swap(swappedInterfaces.interfaces[0], swappedInterfaces.interfaces[1]);
    auto unsatisfied = path;
    unsatisfied.status = "unsatisfied";
    auto otherLinkLocal = addresses;
    // The new value is in capitals as well, so leaving out link-local addresses cannot depend on
    // the case of the text.
    otherLinkLocal[1].address = "FE80::BB";
    auto newIPv4 = addresses;
    newIPv4.push_back({"en0", "192.168.1.21", false});
    const std::vector<NetworkInfo::InterfaceAddress> reversed(addresses.rbegin(), addresses.rend());

    // Rows hold references to the locals above, and their order is part of the test. Gateways and
    // addresses compare as sets would here, but the order of interfaces counts.
    const struct {
        const char* what;
        const net::PathSnapshot& path;
        const std::vector<NetworkInfo::InterfaceAddress>& addresses;
        bool change;
    } steps[] = {
        {"the first observation", path, addresses, false},
        {"the same again", path, addresses, false},
        {"gateways in another order", reordered, addresses, false},
        {"addresses in another order", path, reversed, false},
        {"only a link-local address changed", path, otherLinkLocal, false},
        {"a new IPv4 address", path, newIPv4, true},
        {"that observation again", path, newIPv4, false},
        {"interfaces in another order", swappedInterfaces, newIPv4, true},
        {"back to the first order", path, newIPv4, true},
        {"the status alone", unsatisfied, newIPv4, true},
    };
    // Each observation becomes the one the next is compared with, whether or not it was a change.
    // Going back to the first interface order is therefore a change again.
    NetworkChange detector;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(detector.isChange(step.path, step.addresses), step.change);
    }
}

}  // namespace
}  // namespace qm::reach
