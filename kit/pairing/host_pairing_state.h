// Everything the host has agreed with other devices, as one value: the devices it trusts, its
// open invites and the receipts of redeemed ones, the enrolled administrator, its place in the
// device roster, the saved grant book and the dates that bound them. Stored whole as one JSON
// document (pairing_state_store.h). A plain value without locking: the host changes copies on
// its main thread. Operations take `now` from the caller and never read the clock; refusals
// return nothing or false and leave the state as it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/channel/trusted_peer.h"
#include "kit/coding/json_coding.h"
#include "kit/pairing/administrator_invite.h"
#include "kit/wire/pairing_records.h"
#include "kit/pairing/invite_ledger.h"
#include "kit/pairing/device_roster.h"
#include "platform/crypto/crypto.h"

namespace qm::wire {
class WireMessage;
}

namespace qm::pairing {

using KeyBytes = std::vector<std::uint8_t>;

struct HostPairingState {
    // The saved grant book, read leniently: a stored value that could not be read leaves a
    // holder without a value, so the next save writes null. The book is kept as its JSON text.
    struct Lenient {
        std::optional<coding::Bytes> value;
        friend bool operator==(const Lenient&, const Lenient&) = default;
    };

    enum class Admission { newPeer, existingPeer, retry };

    std::vector<channel::TrustedPeer> peers;
    InviteLedger invites;
    std::optional<KeyBytes> administrator;
    std::optional<DeviceRoster> deviceList;
    std::optional<crypto::SecretBytes> deviceListKey;  // the roster's private key: never logged or shown
    std::optional<std::set<KeyBytes>> deviceListLeft;
    std::optional<DeviceRoster::Rejoin> deviceListRejoin;
    std::optional<std::set<KeyBytes>> lapsed;
    std::optional<Lenient> savedGrants;
    std::map<std::string, coding::Date> requestDeadlines;
    std::map<KeyBytes, InviteLedger::Record> receipts;

    // Not stored: the "grants" value a load could not read, as it stood, so that it can be kept
    // aside before a save drops it.
    std::optional<coding::Bytes> unreadableGrants;

    // The saved grant book's JSON; nothing when absent or unreadable. Writing nothing removes it.
    std::optional<coding::Bytes> grants() const;
    void setGrants(std::optional<coding::Bytes> value);

    // ---- Invites, redemption and expiry ----
    std::optional<Admission> redeem(std::string_view id, std::span<const std::uint8_t> secret,
                                    const channel::TrustedPeer& peer, coding::Date now);
    // Puts an invite the enrolled administrator made for this host (`hostKey`, its own public
    // key) into the ledger, where it is redeemed like any other. False, changing nothing, when no
    // administrator is enrolled or the invite doesn't verify; false, after dropping passed request
    // deadlines, when the same invite is already registered and its deadline stands.
    bool registerAdministratorInvite(const AdministratorInvite& invite, std::span<const std::uint8_t> hostKey,
                                     coding::Date now);
    std::vector<InviteLedger::Record> enrollmentRecords(coding::Date now) const;
    bool wasRedeemed(std::string_view inviteID) const;
    std::optional<coding::Date> nextExpiry() const;
    void removeExpired(coding::Date now);
    void forget(std::span<const std::uint8_t> key);
    void markOwnDevice(std::span<const std::uint8_t> key);

    // ---- The device list (host_device_list.cpp) ----
    struct DeviceListUpdate {
        DeviceRoster::Change change;
        std::vector<channel::TrustedPeer> admitted;
        std::vector<channel::TrustedPeer> dropped;
        bool listChanged = false;
        friend bool operator==(const DeviceListUpdate&, const DeviceListUpdate&) = default;
    };
    struct HandRemoval {
        bool everywhere = false;
        std::vector<channel::TrustedPeer> leftWith;
    };
    // Most roster keys kept of rosters this Mac left.
    static constexpr std::size_t leftRootsLimit = 512;

    bool managesDeviceList() const;
    bool enlistOwnDevice(std::span<const std::uint8_t> key, std::span<const std::uint8_t> me, std::string_view macName,
                         bool fullAccess, coding::Date now);
    std::vector<wire::WireMessage> deviceListMessages(std::span<const std::uint8_t> key, coding::Date now) const;
    std::optional<DeviceListUpdate> receiveDeviceList(const DeviceRoster::Offer& offer, std::span<const std::uint8_t> from,
                                                      std::span<const std::uint8_t> me, bool fullAccess,
                                                      const std::set<KeyBytes>& revoked, coding::Date now);
    std::optional<DeviceListUpdate> receiveDeviceListKey(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> from,
                                                         std::span<const std::uint8_t> me,
                                                         const std::set<KeyBytes>& revoked, coding::Date now);
    bool removeFromDeviceList(std::span<const std::uint8_t> key, std::span<const std::uint8_t> me, coding::Date now);
    HandRemoval removeByHand(std::span<const std::uint8_t> key, std::span<const std::uint8_t> me, coding::Date now);
    std::vector<channel::TrustedPeer> leaveDeviceList();
    bool demoteLimitedDevice(std::span<const std::uint8_t> key, std::span<const std::uint8_t> me);
    bool setDeviceListManager(std::span<const std::uint8_t> key, bool manager, std::span<const std::uint8_t> me);
    bool setDeviceListCard(const DeviceRoster::Card& card, const crypto::SecretKey32& identityKey);

    // Field by field; the roster key compares by its bytes.
    friend bool operator==(const HostPairingState& a, const HostPairingState& b);
};

}  // namespace qm::pairing

namespace qm::coding {

// The pairing-state document: strict for every member but "grants".
template <>
struct Coding<pairing::HostPairingState> {
    static void write(Writer& w, const pairing::HostPairingState& v);
    static pairing::HostPairingState read(Reader& r);
};

}  // namespace qm::coding
