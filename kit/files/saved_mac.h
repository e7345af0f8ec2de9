// A Mac known to a connecting device, as it is stored. Plain value; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/reach/reach_types.h"
#include "kit/wire/permissions.h"

namespace qm::files {

enum class ConnectionMode { host, quickConnect, ssh };

struct SavedMac {
    coding::Uuid id;
    std::string name;
    ConnectionMode mode = ConnectionMode::host;
    std::string address;
    std::uint16_t port = 0;
    std::optional<coding::Date> lastVerifiedAway;
    std::optional<coding::Date> lastConnected;
    std::optional<bool> lastConnectionVerified;
    std::optional<std::string> serviceName;
    std::optional<std::vector<std::uint8_t>> hostPublicKey;
    std::optional<wire::DevicePermissions> lastPermissions;
    std::optional<coding::Date> accessExpires;
    std::optional<bool> configureNetworkAfterInvite;
    std::optional<bool> fromDeviceList;
    std::optional<std::string> invitedOn;
    std::optional<std::vector<std::string>> carriedGrants;
    std::optional<std::vector<std::uint8_t>> pendingInviteKey;
    std::optional<std::vector<reach::ReachableEndpoint>> remoteEndpoints;
    std::optional<std::string> wakeMAC;
    std::optional<std::vector<std::string>> meshCandidates;
    std::optional<std::vector<std::string>> relayEndpoints;
    std::optional<std::string> sshUser;
    std::optional<std::vector<std::string>> sshHostKeys;
    std::optional<std::uint16_t> sshPort;
    std::optional<bool> sshKeyInstalled;
    std::optional<std::string> sshHost;
    std::optional<bool> sshKeepShells;
    std::optional<std::string> platformName;

    static constexpr std::string_view codingName = "SavedMac";
    static constexpr auto codingFields() {
        using Self = SavedMac;
        return std::tuple{
            QM_FIELD("id", id), QM_FIELD("name", name), QM_FIELD("mode", mode), QM_FIELD("address", address),
            QM_FIELD("port", port), QM_FIELD("lastVerifiedAway", lastVerifiedAway),
            QM_FIELD("lastConnected", lastConnected), QM_FIELD("lastConnectionVerified", lastConnectionVerified),
            QM_FIELD("serviceName", serviceName), QM_FIELD("hostPublicKey", hostPublicKey),
            QM_FIELD("lastPermissions", lastPermissions), QM_FIELD("accessExpires", accessExpires),
            QM_FIELD("configureNetworkAfterInvite", configureNetworkAfterInvite),
            QM_FIELD("fromDeviceList", fromDeviceList), QM_FIELD("invitedOn", invitedOn),
            QM_FIELD("carriedGrants", carriedGrants), QM_FIELD("pendingInviteKey", pendingInviteKey),
            QM_FIELD("remoteEndpoints", remoteEndpoints), QM_FIELD("wakeMAC", wakeMAC),
            QM_FIELD("meshCandidates", meshCandidates), QM_FIELD("relayEndpoints", relayEndpoints),
            QM_FIELD("sshUser", sshUser), QM_FIELD("sshHostKeys", sshHostKeys), QM_FIELD("sshPort", sshPort),
            QM_FIELD("sshKeyInstalled", sshKeyInstalled), QM_FIELD("sshHost", sshHost),
            QM_FIELD("sshKeepShells", sshKeepShells), QM_FIELD("platformName", platformName)};
    }
    QM_RECORD_EQUALITY(SavedMac)
};

}  // namespace qm::files

namespace qm::coding {
template <>
struct EnumNames<files::ConnectionMode> {
    static constexpr std::array<std::string_view, 3> names{"host", "quickConnect", "ssh"};
};
}  // namespace qm::coding
