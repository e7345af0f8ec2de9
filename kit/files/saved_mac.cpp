#include "kit/files/saved_mac.h"

#include <algorithm>

#include "kit/wire/granted_mac.h"
#include "kit/wire/pairing_records.h"
#include "kit/reach/network_info.h"

namespace qm::files {

namespace {

constexpr std::uint16_t sessionPort = 47020;

reach::ReachableEndpoint endpointFor(const std::string& host, std::uint16_t port) {
    return {host, port,
            reach::NetworkInfo::isLocal(host) ? reach::ReachableEndpoint::Kind::lan
                                              : reach::ReachableEndpoint::Kind::publicAddress};
}

// The first address gives address and port; each further one that splits becomes an endpoint.
void takeAddresses(SavedMac& mac, const std::vector<std::string>& addresses) {
    mac.address.clear();
    mac.port = sessionPort;
    if (!addresses.empty())
        if (auto split = pairing::PairingInvite::splitAddress(addresses.front())) {
            mac.address = split->first;
            mac.port = split->second;
        }
    mac.remoteEndpoints.emplace();
    for (std::size_t i = 1; i < addresses.size(); ++i)
        if (auto split = pairing::PairingInvite::splitAddress(addresses[i]))
            mac.remoteEndpoints->push_back(endpointFor(split->first, split->second));
}

std::uint16_t usablePort(std::uint16_t port) { return port == 0 ? sessionPort : port; }

int kindRank(reach::ReachableEndpoint::Kind k) { return static_cast<int>(k); }

}  // namespace

std::string_view ConnectionModes::rawValue(ConnectionMode m) { return coding::enumName(m); }

std::optional<ConnectionMode> ConnectionModes::fromRawValue(std::string_view raw) {
    return coding::enumFromName<ConnectionMode>(raw);
}

std::string_view ConnectionModes::displayName(ConnectionMode m) {
    switch (m) {
        case ConnectionMode::host: return "Quillmere Host";
        case ConnectionMode::quickConnect: return "Quick Connect (VNC)";
        case ConnectionMode::ssh: return "Terminal only (SSH)";
    }
    return "";
}

bool ConnectionModes::hasScreen(ConnectionMode m) { return m != ConnectionMode::ssh; }

std::uint16_t ConnectionModes::defaultPort(ConnectionMode m) {
    switch (m) {
        case ConnectionMode::host: return sessionPort;
        case ConnectionMode::quickConnect: return 5900;
        case ConnectionMode::ssh: return 22;
    }
    return sessionPort;
}

SavedMac SavedMac::make(coding::Uuid id, std::string name, ConnectionMode mode, std::string address,
                        std::optional<std::uint16_t> port, std::optional<coding::Date> lastConnected,
                        std::optional<std::string> serviceName, std::optional<std::vector<std::uint8_t>> hostPublicKey) {
    SavedMac m;
    m.id = id;
    m.name = std::move(name);
    m.mode = mode;
    m.address = std::move(address);
    m.port = port.value_or(ConnectionModes::defaultPort(mode));
    m.lastConnected = lastConnected;
    m.serviceName = std::move(serviceName);
    m.hostPublicKey = std::move(hostPublicKey);
    return m;
}

SavedMac SavedMac::fromInvite(const pairing::PairingInvite& invite, coding::Uuid id) {
    SavedMac m;
    m.id = id;
    m.name = invite.macName.empty() ? "Computer" : invite.macName;
    m.mode = ConnectionMode::host;
    takeAddresses(m, invite.addresses);
    m.pendingInviteKey = invite.macKey;
    return m;
}

SavedMac SavedMac::fromGranted(const grants::GrantedMac& granted, coding::Uuid id) {
    SavedMac m;
    m.id = id;
    m.name = granted.name;
    m.mode = ConnectionMode::host;
    takeAddresses(m, granted.addresses);
    m.hostPublicKey = granted.hostKey;
    if (!granted.meshCandidates.empty()) m.meshCandidates = granted.meshCandidates;
    if (granted.ready == false && granted.grants && !granted.grants->empty()) m.carriedGrants = granted.grants;
    return m;
}

SavedMac SavedMac::refreshed(const grants::GrantedMac& granted) const {
    if (!hostPublicKey || *hostPublicKey != granted.hostKey) return *this;
    SavedMac m = *this;
    std::vector<std::string> known{pairing::PairingInvite::joinAddress(address, port)};
    if (remoteEndpoints)
        for (const auto& e : *remoteEndpoints) known.push_back(pairing::PairingInvite::joinAddress(e.host, e.port));
    std::vector<reach::ReachableEndpoint> added;
    for (const auto& a : granted.addresses) {
        if (std::find(known.begin(), known.end(), a) != known.end()) continue;
        if (auto split = pairing::PairingInvite::splitAddress(a)) added.push_back(endpointFor(split->first, split->second));
    }
    if (!added.empty()) {
        auto list = remoteEndpoints.value_or(std::vector<reach::ReachableEndpoint>{});
        list.insert(list.end(), added.begin(), added.end());
        // A Mac that moves from network to network would otherwise collect endpoints forever.
        if (list.size() > maxRemoteEndpoints)
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - maxRemoteEndpoints));
        m.remoteEndpoints = std::move(list);
    }
    if (!granted.meshCandidates.empty()) m.meshCandidates = granted.meshCandidates;
    if (invitedOn && granted.ready) {
        if (*granted.ready || !granted.grants || granted.grants->empty()) m.carriedGrants.reset();
        else m.carriedGrants = granted.grants;
    }
    return m;
}

std::optional<std::vector<std::uint8_t>> SavedMac::expectedHostKey() const {
    return pendingInviteKey ? pendingInviteKey : hostPublicKey;
}

input::HostPlatform SavedMac::platform() const {
    return platformName == std::optional<std::string>("windows") ? input::HostPlatform::windows
                                                                 : input::HostPlatform::mac;
}

std::uint16_t SavedMac::sshPortNumber() const { return mode == ConnectionMode::ssh ? port : sshPort.value_or(22); }

bool SavedMac::isAccessExpired(coding::Date at) const { return accessExpires && *accessExpires <= at; }

std::vector<Endpoint> SavedMac::connectionCandidates() const {
    std::vector<Endpoint> out;
    if (serviceName) out.push_back(Endpoint::service(*serviceName));
    if (!address.empty()) out.push_back(Endpoint::hostPort(address, usablePort(port)));
    if (expectedHostKey() && remoteEndpoints) {
        auto sorted = *remoteEndpoints;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return kindRank(a.kind) < kindRank(b.kind); });
        for (const auto& e : sorted) {
            Endpoint candidate = Endpoint::hostPort(e.host, usablePort(e.port));
            if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
        }
    }
    return out;
}

std::string Endpoint::text() const {
    if (const auto* hp = std::get_if<HostPort>(&value)) return pairing::PairingInvite::joinAddress(hp->host, hp->port);
    const auto& s = std::get<Service>(value);
    return s.name + "." + s.type + "." + s.domain;
}

}  // namespace qm::files
