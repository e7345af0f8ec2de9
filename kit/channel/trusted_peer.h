// The host's record of a device it lets in (TrustedPeer), how long a new device's access lasts
// (AccessDuration) and which computers an invite reaches (InviteReach), with their JSON forms.
// Plain values; any thread.
#pragma once

#include "kit/coding/json_coding.h"
#include "kit/wire/permissions.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::channel {

struct InviteReach {
    enum class Kind { all, devices };
    Kind kind = Kind::all;
    std::vector<std::vector<std::uint8_t>> devices;  // devices only: public keys of reachable computers

    static InviteReach all() { return {}; }
    static InviteReach only(std::vector<std::vector<std::uint8_t>> keys) { return {Kind::devices, std::move(keys)}; }
    friend bool operator==(const InviteReach& a, const InviteReach& b) {
        return a.kind == b.kind && (a.kind == Kind::all || a.devices == b.devices);
    }
};

enum class AccessDuration : std::int64_t { hour = 3600, sixHours = 21600, day = 86400, week = 604800, never = 0 };

struct AccessDurations {
    static constexpr std::array<AccessDuration, 5> allCases{AccessDuration::hour, AccessDuration::sixHours,
                                                            AccessDuration::day, AccessDuration::week,
                                                            AccessDuration::never};
    static std::optional<AccessDuration> fromRawValue(std::int64_t seconds);
    static std::int64_t rawValue(AccessDuration d) { return static_cast<std::int64_t>(d); }
    // The given time plus the duration; nothing for `never`.
    static std::optional<coding::Date> deadline(AccessDuration d, coding::Date from);
    static std::string_view displayText(AccessDuration d);
};

struct TrustedPeer {
    std::vector<std::uint8_t> publicKey;
    std::string name;
    std::optional<wire::DevicePermissions> permissions;
    std::optional<coding::Date> accessExpires;
    std::optional<bool> initialPrivateNetworkGrant;
    std::optional<bool> ownDevice;
    std::optional<bool> fromDeviceList;
    std::optional<std::uint32_t> removalsSeen;
    coding::Date pairedAt;
    std::optional<InviteReach> reach;
    std::optional<bool> canInvite;
    std::optional<std::vector<std::uint8_t>> grantedBy;
    std::optional<bool> grantSuspended;
    std::optional<std::vector<std::string>> issuedGrants;
    std::optional<std::vector<std::uint8_t>> issuedNetworkKey;

    TrustedPeer() = default;
    TrustedPeer(std::vector<std::uint8_t> key, std::string deviceName, coding::Date paired)
        : publicKey(std::move(key)), name(std::move(deviceName)), pairedAt(paired) {}

    // The fingerprint of publicKey: how the host refers to the device.
    std::string id() const;

    static constexpr std::string_view codingName = "TrustedPeer";
    static constexpr auto codingFields() {
        using Self = TrustedPeer;
        return coding::fieldList(QM_FIELD("publicKey", publicKey), QM_FIELD("name", name),
                                 QM_FIELD("permissions", permissions), QM_FIELD("accessExpires", accessExpires),
                                 QM_FIELD("initialPrivateNetworkGrant", initialPrivateNetworkGrant),
                                 QM_FIELD("ownDevice", ownDevice), QM_FIELD("fromDeviceList", fromDeviceList),
                                 QM_FIELD("removalsSeen", removalsSeen), QM_FIELD("pairedAt", pairedAt),
                                 QM_FIELD("reach", reach), QM_FIELD("canInvite", canInvite),
                                 QM_FIELD("grantedBy", grantedBy), QM_FIELD("grantSuspended", grantSuspended),
                                 QM_FIELD("issuedGrants", issuedGrants),
                                 QM_FIELD("issuedNetworkKey", issuedNetworkKey));
    }
    friend bool operator==(const TrustedPeer& a, const TrustedPeer& b) { return coding::recordsEqual(a, b); }
};

}  // namespace qm::channel

namespace qm::coding {

template <>
struct Coding<channel::InviteReach> {
    static void write(Writer& w, const channel::InviteReach& v);
    static channel::InviteReach read(Reader& r);
};

template <>
struct Coding<channel::AccessDuration> {
    static void write(Writer& w, channel::AccessDuration v);
    static channel::AccessDuration read(Reader& r);
};

}  // namespace qm::coding
