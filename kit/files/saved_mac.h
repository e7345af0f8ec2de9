// A Mac known to a connecting device, as it is stored. Plain value; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/files/endpoint.h"
#include "kit/input/host_platform.h"
#include "kit/wire/reach_types.h"
#include "kit/wire/permissions.h"

namespace qm::grants {
struct GrantedMac;
}
namespace qm::pairing {
struct PairingInvite;
}

namespace qm::files {

enum class ConnectionMode { host, quickConnect, ssh };

struct ConnectionModes {
    static constexpr std::array<ConnectionMode, 3> allCases{ConnectionMode::host, ConnectionMode::quickConnect,
                                                            ConnectionMode::ssh};
    static std::string_view rawValue(ConnectionMode m);
    // Exact, case-sensitive raw values only.
    static std::optional<ConnectionMode> fromRawValue(std::string_view raw);
    static std::string_view displayName(ConnectionMode m);
    static bool hasScreen(ConnectionMode m);
    static std::uint16_t defaultPort(ConnectionMode m);
};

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

    // A new record; without a port, the mode's default port.
    static SavedMac make(coding::Uuid id, std::string name, ConnectionMode mode, std::string address,
                         std::optional<std::uint16_t> port = std::nullopt,
                         std::optional<coding::Date> lastConnected = std::nullopt,
                         std::optional<std::string> serviceName = std::nullopt,
                         std::optional<std::vector<std::uint8_t>> hostPublicKey = std::nullopt);
    // A Mac a phone invite announced: its key is pending until pairing pins it.
    static SavedMac fromInvite(const pairing::PairingInvite& invite, coding::Uuid id);
    // A Mac a device was granted.
    static SavedMac fromGranted(const grants::GrantedMac& granted, coding::Uuid id);
    // This Mac brought up to date from a newer record of the same key: new endpoints are added
    // (at most 16 remote endpoints are kept, the oldest going first), none is reordered.
    SavedMac refreshed(const grants::GrantedMac& granted) const;
    static constexpr std::size_t maxRemoteEndpoints = 16;

    bool isPaired() const { return hostPublicKey.has_value(); }
    std::optional<std::vector<std::uint8_t>> expectedHostKey() const;
    input::HostPlatform platform() const;
    std::uint16_t sshPortNumber() const;
    bool isAccessExpired(coding::Date at) const;
    // Where a connection can be tried, in order.
    std::vector<Endpoint> connectionCandidates() const;

    static constexpr std::string_view codingName = "SavedMac";
    static constexpr auto codingFields() {
        using Self = SavedMac;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("name", name), QM_FIELD("mode", mode),
                                 QM_FIELD("address", address), QM_FIELD("port", port),
                                 QM_FIELD("lastVerifiedAway", lastVerifiedAway),
                                 QM_FIELD("lastConnected", lastConnected),
                                 QM_FIELD("lastConnectionVerified", lastConnectionVerified),
                                 QM_FIELD("serviceName", serviceName), QM_FIELD("hostPublicKey", hostPublicKey),
                                 QM_FIELD("lastPermissions", lastPermissions), QM_FIELD("accessExpires", accessExpires),
                                 QM_FIELD("configureNetworkAfterInvite", configureNetworkAfterInvite),
                                 QM_FIELD("fromDeviceList", fromDeviceList), QM_FIELD("invitedOn", invitedOn),
                                 QM_FIELD("carriedGrants", carriedGrants),
                                 QM_FIELD("pendingInviteKey", pendingInviteKey),
                                 QM_FIELD("remoteEndpoints", remoteEndpoints), QM_FIELD("wakeMAC", wakeMAC),
                                 QM_FIELD("meshCandidates", meshCandidates), QM_FIELD("relayEndpoints", relayEndpoints),
                                 QM_FIELD("sshUser", sshUser), QM_FIELD("sshHostKeys", sshHostKeys),
                                 QM_FIELD("sshPort", sshPort), QM_FIELD("sshKeyInstalled", sshKeyInstalled),
                                 QM_FIELD("sshHost", sshHost), QM_FIELD("sshKeepShells", sshKeepShells),
                                 QM_FIELD("platformName", platformName));
    }
    QM_RECORD_EQUALITY(SavedMac)
};

// A stored list of saved Macs: the records that read, and the elements that did not, kept as
// they were stored so that saving the list again never loses what a newer writer put there.
struct StoredMacs {
    std::vector<SavedMac> macs;
    std::vector<coding::Bytes> unreadable;  // each element's bytes exactly as stored

    // Never fails: bad input gives empty lists.
    static StoredMacs read(coding::ByteView data);
    // The given records followed by this value's unreadable elements; nothing when the bytes
    // cannot be made.
    std::optional<coding::Bytes> encoded(const std::vector<SavedMac>& records) const;
};

}  // namespace qm::files

namespace qm::coding {
template <>
struct EnumNames<files::ConnectionMode> {
    static constexpr std::array<std::string_view, 3> names{"host", "quickConnect", "ssh"};
};
}  // namespace qm::coding
