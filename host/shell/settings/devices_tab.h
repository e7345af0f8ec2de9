// What the settings window's Devices tab shows and does that is not drawing: the unused invites
// row and its "Cancel All", the newest activity, and the computers of the person's device list.
// Plain values; main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/date.h"
#include "kit/pairing/device_roster.h"
#include "kit/pairing/host_pairing_state.h"
#include "kit/pairing/invite_ledger.h"

namespace qm::host::views {

struct UnusedInvitesRow {
    std::string countLine;  // "2 unused invites"
    std::string untilLine;  // "Each works once, until 14:20 at the latest."
};
// Nothing when no invite is outstanding at `now`.
std::optional<UnusedInvitesRow> unusedInvitesRow(const pairing::InviteLedger& ledger, coding::Date now);

// Whether a row's value stands at the right of its title ("On · 2 other computers") or, being a
// sentence (a reason, what to do), under the title across the row, where it reads as one.
inline constexpr std::size_t besideTitleLimit = 32;  // characters
bool valueStandsBesideTitle(std::string_view value);

// What "Cancel All" works on: the host server's pairing state and the calls it makes.
struct InviteCanceller {
    std::function<const pairing::HostPairingState&()> current;
    std::function<bool()> trustReady;
    std::function<bool(pairing::HostPairingState)> save;  // false: not saved
    std::function<void(std::string device, std::string action)> record;
};
// Cancels each invite of `shown` in order, saving after each; an invite the ledger no longer
// holds (redeemed or expired since the row was drawn) is not recorded. How many were cancelled.
std::size_t cancelAllInvites(const std::vector<pairing::InviteLedger::Record>& shown, const InviteCanceller& server);

// The newest entries of a list kept newest first.
inline constexpr std::size_t recentActivityLimit = 20;
template <typename T>
std::span<const T> recentActivity(const std::vector<T>& newestFirst) {
    return std::span<const T>(newestFirst).first(std::min(newestFirst.size(), recentActivityLimit));
}

struct MyDeviceRow {
    std::string name;
    std::string value;  // "This Mac" or "Mac"
    friend bool operator==(const MyDeviceRow&, const MyDeviceRow&) = default;
};
// The computers of the list in its order; phones are left out.
std::vector<MyDeviceRow> myDeviceRows(const pairing::DeviceRoster& list,
                                      const std::optional<std::vector<std::uint8_t>>& identityKey);
std::string myDevicesFooter(bool managesDeviceList);

}  // namespace qm::host::views
