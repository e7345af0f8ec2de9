// Messages that open a session, say what a device may do and for how long, admit a device that
// comes with an invite, and tell a phone how the Mac is reached. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/reach_types.h"
#include "kit/wire/kind_macros.h"
#include "kit/wire/permissions.h"
#include "kit/wire/screen_types.h"

namespace qm::wire::msg {

struct Hello {
    std::uint16_t protocolVersion = 0;
    std::string deviceName;
    coding::Uuid deviceID;
    QM_WIRE_KIND_HEAD(Hello, "hello")
    static constexpr auto codingFields() {
        using Self = Hello;
        return coding::fieldList(QM_FIELD("protocolVersion", protocolVersion), QM_FIELD("deviceName", deviceName),
                                 QM_FIELD("deviceID", deviceID));
    }
};

struct Welcome {
    std::uint16_t protocolVersion = 0;
    std::string macName;
    std::vector<DisplayInfo> displays;
    std::optional<coding::Date> accessExpires;  // absent: access without a time limit
    QM_WIRE_KIND_HEAD(Welcome, "welcome")
    static constexpr auto codingFields() {
        using Self = Welcome;
        return coding::fieldList(QM_FIELD("protocolVersion", protocolVersion), QM_FIELD("macName", macName),
                                 QM_FIELD("displays", displays), QM_FIELD("accessExpires", accessExpires));
    }
};

QM_WIRE_SINGLE_KIND(PhoneFeatures, "phoneFeatures", std::vector<std::string>, features);
QM_WIRE_SINGLE_KIND(DevicePermissionsMessage, "devicePermissions", DevicePermissions, permissions);
// Absent: the access no longer has a time limit.
QM_WIRE_SINGLE_KIND(DeviceAccessExpires, "deviceAccessExpires", std::optional<coding::Date>, expires);
QM_WIRE_SINGLE_KIND(DeviceAccessExpired, "deviceAccessExpired", coding::Date, expired);

struct RedeemInvite {
    std::string id;
    std::vector<std::uint8_t> secret;  // 32 bytes
    QM_WIRE_KIND_HEAD(RedeemInvite, "redeemInvite")
    static constexpr auto codingFields() {
        using Self = RedeemInvite;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("secret", secret));
    }
    std::string logDescription() const;
    ~RedeemInvite() { coding::wipeSecret(secret); }
};

struct InviteAccepted {
    std::string id;
    QM_WIRE_KIND_HEAD(InviteAccepted, "inviteAccepted")
    static constexpr auto codingFields() {
        using Self = InviteAccepted;
        return coding::fieldList(QM_FIELD("id", id));
    }
};

struct InviteMeshReady {
    std::string id;
    std::vector<std::string> candidates;
    QM_WIRE_KIND_HEAD(InviteMeshReady, "inviteMeshReady")
    static constexpr auto codingFields() {
        using Self = InviteMeshReady;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("candidates", candidates));
    }
};

struct Reachability {
    std::vector<reach::ReachableEndpoint> endpoints;
    std::optional<std::string> wakeMAC;
    QM_WIRE_KIND_HEAD(Reachability, "reachability")
    static constexpr auto codingFields() {
        using Self = Reachability;
        return coding::fieldList(QM_FIELD("endpoints", endpoints), QM_FIELD("wakeMAC", wakeMAC));
    }
};

}  // namespace qm::wire::msg
