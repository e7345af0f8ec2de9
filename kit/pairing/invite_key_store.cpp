#include "kit/pairing/invite_key_store.h"

#include "kit/wire/reach_types.h"
#include "kit/reach/network_info.h"

namespace qm::channel {

Expected<Done, InviteKeyStore::SaveError> InviteKeyStore::save(const Pending& pending, const coding::Uuid& mac) {
    auto json = coding::encode(pending);
    if (!json) return unexpected(SaveError(json.error()));
    crypto::SecretBytes data(*json);
    std::fill(json->begin(), json->end(), 0);
    const auto status = store_->write(keychainItemQuery(mac, service_), data.view());
    if (status != secret_store::status_success) return unexpected(SaveError(KeychainError{status}));
    return Done{};
}

std::optional<InviteKeyStore::Pending> InviteKeyStore::load(const coding::Uuid& mac, coding::Date now) const {
    const auto item = store_->read(keychainItemQuery(mac, service_));
    if (item.status != secret_store::status_success) return std::nullopt;
    auto pending = coding::decode<Pending>(item.data.view());
    if (!pending) return std::nullopt;
    if (pending->expires.secondsSinceReference > now.secondsSinceReference) return std::move(*pending);
    store_->remove(keychainItemQuery(mac, service_));
    return std::nullopt;
}

void InviteKeyStore::remove(const coding::Uuid& mac) { store_->remove(keychainItemQuery(mac, service_)); }

files::SavedMac savedMacFromInvite(const pairing::PairingInvite& invite, const coding::Uuid& id) {
    files::SavedMac mac{};
    mac.id = id;
    mac.name = invite.macName.empty() ? "Computer" : invite.macName;
    mac.mode = files::ConnectionMode::host;
    mac.address = "";
    mac.port = 47020;
    if (!invite.addresses.empty()) {
        if (auto first = pairing::PairingInvite::splitAddress(invite.addresses.front())) {
            mac.address = first->first;
            mac.port = first->second;
        }
    }
    mac.pendingInviteKey = invite.macKey;
    std::vector<reach::ReachableEndpoint> endpoints;
    for (std::size_t i = 1; i < invite.addresses.size(); ++i) {
        auto split = pairing::PairingInvite::splitAddress(invite.addresses[i]);
        if (!split) continue;
        const auto kind = reach::NetworkInfo::isLocal(split->first) ? reach::ReachableEndpoint::Kind::lan
                                                                    : reach::ReachableEndpoint::Kind::publicAddress;
        endpoints.push_back({split->first, split->second, kind});
    }
    mac.remoteEndpoints = std::move(endpoints);
    return mac;
}

}  // namespace qm::channel
