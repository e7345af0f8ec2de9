/*
 * Checks the roster of peer cards that one machine hands another, from building to reading to
 * taking over. The answer test builds a roster from linked peers and sends it through the encoder
 * and back. The decode test feeds raw text to the decoder and sorts refusals into two error kinds.
 * The accepted test filters a received roster against the sender's key and the reader's own. Cards
 * are told apart by one-byte key fills, so fills must stay distinct unless a repeat is meant.
 */
#include "kit/mesh/mac_roster.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::reach {
namespace {

using mesh::MeshPeer;
using Bytes = std::vector<std::uint8_t>;

Bytes key(std::uint8_t fill, std::size_t size = 32) { return Bytes(size, fill); }
MeshPeer card(std::string name, std::uint8_t fill) { return {std::move(name), key(fill), false, {}, {}, {}}; }
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The order of the tests matters: the error is read once there is no value, and std::get would
// throw if the variant held the other error type.
bool isBadRecord(const Expected<MacRoster, MacRoster::DecodeError>& r) {
    return !r && std::holds_alternative<RendezvousError>(r.error()) &&
           std::get<RendezvousError>(r.error()) == RendezvousError::badRecord();
}

TEST(MacRoster, AnswerLeavesOutTheRequesterAndKeepsCardsWhole) {
    MeshPeer lighthouse{"Studio", key(1), true, "11.22.33.5:41641", std::vector<std::string>{"1.2.3.4:5"}, coding::Date{9}};
    std::vector<MeshPeer> linked{lighthouse, card("Asker", 2)};
    // With the lighthouse and the asker this makes 67 peers. Dropping the asker leaves 66, and the
    // cap of 64 keeps the lighthouse and M0 to M62.
    for (int i = 0; i < 65; ++i) linked.push_back(card("M" + std::to_string(i), std::uint8_t(10 + i)));
    const auto roster = MacRoster::answer(linked, key(2));
    ASSERT_EQ(roster.macs.size(), 64u);
    EXPECT_EQ(roster.version, 1);
    EXPECT_EQ(roster.macs[0], lighthouse);
    EXPECT_EQ(roster.macs[1].name, "M0");
    EXPECT_EQ(roster.macs[63].name, "M62");

    const auto text = roster.encoded();
    const std::string json(text.begin(), text.end());
    // Compact, and the lighthouse card goes out whole.
    EXPECT_EQ(json.find(' '), std::string::npos);
    EXPECT_TRUE(json.starts_with("{")) << json;
    for (std::string_view part : {R"("version":1)", R"("isLighthouse":true)", R"("candidates":["1.2.3.4:5"])",
                                  R"("endpoint":"11.22.33.5:41641")", R"("candidatesUpdated":9)"})
        EXPECT_NE(json.find(part), std::string::npos) << part;
    EXPECT_EQ(MacRoster::decode(text).value(), roster);
}

TEST(MacRoster, DecodeRefusesOversizeWrongVersionAndBadJSON) {
    const std::string head = R"({"version":1,"macs":[],"pad":")";
    // The 2 taken off is the closing quote and brace, so the text is exactly maxBytes long. Taking
    // off 1 further down gives maxBytes + 1, the smallest size refused.
    std::string exact = head + std::string(MacRoster::maxBytes - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), MacRoster::maxBytes);
    EXPECT_TRUE(MacRoster::decode(bytesOf(exact)));
    std::string over = head + std::string(MacRoster::maxBytes - head.size() - 1, 'x') + "\"}";
    EXPECT_TRUE(isBadRecord(MacRoster::decode(bytesOf(over))));

    EXPECT_TRUE(isBadRecord(MacRoster::decode(
        bytesOf(R"({"version":2,"macs":[{"name":"A","publicKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","isLighthouse":false}]})"))));
    // Missing fields, a wrong top-level type and empty text come back as coding errors, unlike the
    // bad record reported for a wrong version or size.
    for (std::string_view bad : {R"({"version":1})", R"({"macs":[]})", "[]", "", R"({"version":1,"macs":[{"name":"A"}]})"}) {
        const auto r = MacRoster::decode(bytesOf(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(std::holds_alternative<coding::CodingError>(r.error())) << bad;
    }
}

TEST(MacRoster, AcceptedTakesTheFirst64CleanedCardsOnce) {
    MacRoster roster;
    roster.macs.push_back(card("Sender", 9));
    roster.macs.push_back(card("Me", 8));
    roster.macs.push_back({"Bad key", key(3, 31), false, {}, {}, {}});
    roster.macs.push_back({"Lighthouse", key(4), true, "11.22.33.5:41641", std::vector<std::string>{"1.1.1.1:2000"}, coding::Date{3}});
    roster.macs.push_back(card("Repeat", 4));
    for (int i = 0; i < 70; ++i) roster.macs.push_back(card("M" + std::to_string(i), std::uint8_t(100 + i)));

    const auto taken = roster.accepted(key(9), key(8));
    // Of the first 64: sender, self, the bad key and the repeat dropped, so 60; M59 onwards ignored.
    ASSERT_EQ(taken.size(), 60u);
    // Cleaning keeps the name, key and endpoint but clears the lighthouse flag, the candidates and
    // their date.
    EXPECT_EQ(taken[0], (MeshPeer{"Lighthouse", key(4), false, "11.22.33.5:41641", std::nullopt, std::nullopt}));
    EXPECT_EQ(taken.back().name, "M58");

    const auto withoutSelf = roster.accepted(key(9), std::nullopt);
    ASSERT_EQ(withoutSelf.size(), 61u);
    EXPECT_EQ(withoutSelf[0].name, "Me");
}

}  // namespace
}  // namespace qm::reach
