/*
 * Prepares the rows and texts of the Devices tab and carries out "Cancel All". The row builders
 * only read what they are given, while cancelAllInvites changes pairing state, solely through the
 * functions of InviteCanceller. It works invite by invite, so a failure part way keeps the
 * cancellations already saved.
 */
#include "host/shell/settings/devices_tab.h"

#include "host/wording/date_texts.h"

#include <algorithm>

namespace qm::host::views {

bool valueStandsBesideTitle(std::string_view value) {
    std::size_t characters = 0;
    // Counts UTF-8 characters by skipping continuation bytes, which look like 10xxxxxx: "On · 2"
    // is 7 bytes but 6 characters.
    for (const unsigned char c : value) characters += (c & 0xC0) != 0x80;
    // The space after the colon matters: a time such as "14:20" is not taken for a sentence.
    const bool sentence = value.find(". ") != std::string_view::npos || value.find(": ") != std::string_view::npos ||
                          (!value.empty() && value.back() == '.');
    return characters <= besideTitleLimit && !sentence;
}

std::optional<UnusedInvitesRow> unusedInvitesRow(const pairing::InviteLedger& ledger, coding::Date now) {
    const auto outstanding = ledger.outstanding(now);
    if (outstanding.empty()) return std::nullopt;
    // front() relies on the empty check above. The invites may end at different times, so the row
    // names the last of them.
    coding::Date latest = outstanding.front().expires;
    for (const auto& record : outstanding) latest = std::max(latest, record.expires);
    UnusedInvitesRow row;
    row.countLine = std::to_string(outstanding.size()) + " unused invite" + (outstanding.size() == 1 ? "" : "s");
    row.untilLine = "Each works once, until " + shortTime(latest) + " at the latest.";
    return row;
}

std::size_t cancelAllInvites(const std::vector<pairing::InviteLedger::Record>& shown, const InviteCanceller& server) {
    std::size_t cancelled = 0;
    for (const auto& invite : shown) {
        // A fresh copy each round, so that it includes the cancellation saved in the round before;
        // a single copy taken up front would miss other changes made meanwhile.
        auto copy = server.current();
        const auto before = copy.invites.records.size();
        copy.invites.cancel(invite.id);
        if (!server.trustReady()) continue;
        // Only an invite the ledger still held counts as cancelled; one redeemed or expired
        // since the row was drawn is gone already.
        if (copy.invites.records.size() == before) continue;
        // Recorded and counted only once saved. With three invites shown, one already redeemed and
        // one not saved, the result is 1.
        if (!server.save(std::move(copy))) continue;
        server.record("Invite", "Cancelled");
        ++cancelled;
    }
    return cancelled;
}

std::vector<MyDeviceRow> myDeviceRows(const pairing::DeviceRoster& list,
                                      const std::optional<std::vector<std::uint8_t>>& identityKey) {
    std::vector<MyDeviceRow> rows;
    for (const auto& member : list.members()) {
        if (member.kind != pairing::DeviceRoster::Kind::computer) continue;
        // The four-iterator form compares lengths too, so a key that is merely a prefix doesn't
        // match. Without an identity key, every row reads "Mac".
        const bool self = identityKey && std::equal(member.key.begin(), member.key.end(), identityKey->begin(), identityKey->end());
        rows.push_back({member.name, self ? "This Mac" : "Mac"});
    }
    return rows;
}

std::string myDevicesFooter(bool managesDeviceList) {
    return managesDeviceList ? "Phones on this list can open every Mac on it. This Mac can add and remove devices."
                             : "Phones on this list can open every Mac on it. This Mac can't change the list.";
}

}  // namespace qm::host::views
