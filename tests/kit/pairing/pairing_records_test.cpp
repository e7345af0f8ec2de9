/*
 * Checks the text forms that pairing accepts: invite IDs, addresses with a port, and the JSON of a
 * roster offer. Each test feeds literal inputs to one parser or coder. The tests share no state,
 * so a case can be added to one without touching the others.
 */
#include "kit/wire/pairing_records.h"
#include "kit/pairing/invite_ledger.h"
#include "kit/pairing/device_roster.h"

#include <gtest/gtest.h>

namespace qm::pairing {
namespace {

TEST(WirePairingInviteID, FormOnly) {
    EXPECT_TRUE(InviteLedger::isValidID("0123456789abcdef"));
    // The bad forms are upper case, 15 and 17 digits, a letter past f, nothing, and 16 characters
    // ending in a space.
    for (const char* bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", "", "0123456789abcde "})
        EXPECT_FALSE(InviteLedger::isValidID(bad)) << bad;
}

TEST(WirePairingSplitAddress, HostAndPort) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::uint16_t>> expected;
    };
    // Ports run from 1 to 65535. A host that contains colons needs brackets, which are stripped
    // from the result. A plus sign before the digits is taken, but not alone.
    const Case cases[] = {
        {"192.168.1.2:47020", std::pair<std::string, std::uint16_t>{"192.168.1.2", 47020}},
        {"mac.local:1", std::pair<std::string, std::uint16_t>{"mac.local", 1}},
        {"[fe80::1%en0]:65535", std::pair<std::string, std::uint16_t>{"fe80::1%en0", 65535}},
        {"[::1]:80", std::pair<std::string, std::uint16_t>{"::1", 80}},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:", std::nullopt},
        {":80", std::nullopt},
        {"host", std::nullopt},
        {"::1:80", std::nullopt},
        {"[::1]80", std::nullopt},
        {"[::1:80", std::nullopt},
        {"[::1]:", std::nullopt},
        {"host:8a", std::nullopt},
        {"host:+80", std::pair<std::string, std::uint16_t>{"host", 80}},
        {"[]:80", std::nullopt},
        {"host:+", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PairingInvite::splitAddress(c.text), c.expected) << c.text;
}

TEST(WirePairingRoster, OfferWritesEveryMemberAndNeedsThem) {
    DeviceRoster::Offer offer;
    offer.root = {1};
    auto json = coding::encode(offer);
    ASSERT_TRUE(json);
    // The single byte 1 becomes "AQ==" in base64, and empty lists are written out, not left away.
    EXPECT_EQ(std::string(json->begin(), json->end()),
              R"({"base":{"payload":"","signature":""},"cards":[],"members":[],"root":"AQ==","rotations":[]})");
    auto back = coding::decode<DeviceRoster::Offer>(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, offer);
    std::string noCards = R"({"base":{"payload":"","signature":""},"members":[],"root":"AQ==","rotations":[]})";
    EXPECT_FALSE(coding::decode<DeviceRoster::Offer>(coding::Bytes(noCards.begin(), noCards.end())));
}

}  // namespace
}  // namespace qm::pairing
