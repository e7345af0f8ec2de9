// Linked computers, this computer's own identity, the lists of computers and the per-peer
// views, and the access rules of linked computers.
#include "host/network/network_service/network_service.h"

#include "kit/mesh/access_rules.h"
#include "kit/mesh/service_knocks.h"
#include "kit/wire/pairing_records.h"
#include "kit/reach/network_info.h"
#include "kit/text/text_rules.h"
#include "platform/settings/settings_store.h"

#include <algorithm>

namespace qm::host {

void NetworkService::loadAccessRules() {
    accessRules_.clear();
    const auto stored = env_.defaults.dictionary(meshAccessRulesKey);
    if (!stored) return;
    for (const auto& [hex, value] : *stored) {
        const auto key = mesh::bytesFromHex(hex);
        if (!key || key->size() != 32 || !value.array()) continue;
        std::vector<std::string> rules;
        for (const auto& item : *value.array()) {
            if (!item.string()) continue;
            if (auto rule = mesh::MeshAccessRules::normalize(*item.string()))
                if (std::find(rules.begin(), rules.end(), *rule) == rules.end()) rules.push_back(std::move(*rule));
        }
        if (!rules.empty()) accessRules_[*key] = std::move(rules);
    }
}

void NetworkService::saveAccessRules() {
    settings::Value::Dictionary stored;
    for (const auto& [key, rules] : accessRules_) {
        settings::Value::Array list;
        for (const auto& rule : rules) list.emplace_back(rule);
        stored.emplace(mesh::hexKey(key), settings::Value(std::move(list)));
    }
    env_.defaults.set(meshAccessRulesKey, settings::Value(std::move(stored)));
}

std::optional<NetworkServiceError> NetworkService::linkComputer(const mesh::MeshPeer& peer) {
    const auto self = ownKey();
    const Key& key = peer.publicKey;
    if (!self || !isRunning() || key.size() != 32 || key == *self ||
        mesh::MeshConfig::overlayAddress(key) == mesh::MeshConfig::overlayAddress(*self) || overlayClashes(key, peers_))
        return NetworkServiceError::linkRefused;

    const auto oldPeers = peers_;
    const auto oldMembership = membership_;
    Memberships next = membership_;
    if (!next.computers) next.computers.emplace();
    next.computers->insert(key);
    next.revoked.erase(key);
    assign(membership_, std::move(next));
    auto peers = peers_;
    std::erase_if(peers, [&](const auto& p) { return p.publicKey == key; });
    peers.push_back(peer);
    assign(peers_, std::move(peers));
    commitMemberships(oldPeers, std::nullopt, std::nullopt);
    writeConfig(false);

    if (configNeedsWrite_) {
        assign(membership_, oldMembership);
        assign(peers_, oldPeers);
        commitMemberships(std::nullopt, std::nullopt, std::nullopt);
        writeConfig(false);
        return NetworkServiceError::linkNotSaved;
    }
    return std::nullopt;
}

void NetworkService::unlinkComputer(const Key& key) {
    if (onUnlinkComputer)
        onUnlinkComputer(mesh::MeshConfig::overlayAddress(key), mesh::MeshConfig::overlayAddress6(key));
    if (accessRules_.count(key)) (void)setAccessRules({}, key);
    Memberships next = membership_;
    if (next.computers) next.computers->erase(key);
    next.introductions.erase(std::string(Memberships::linkSourcePrefix) + mesh::hexKey(key));
    next.revoked[key] = std::string(Memberships::computerRevoker);
    assign(membership_, std::move(next));
    commitMemberships(std::nullopt, std::nullopt, std::nullopt);
    writeConfig(false);
}

std::optional<mesh::MeshPeer> NetworkService::meshIdentity(const std::string& name, bool preferPublic) const {
    const auto self = ownKey();
    if (!self) return std::nullopt;
    mesh::MeshPeer identity{name, *self, isLighthouse(), std::nullopt, std::nullopt, std::nullopt};
    if (preferPublic) {
        for (const auto& address : advertise_) {
            const auto split = pairing::PairingInvite::splitAddress(address);
            if (!split || reach::NetworkInfo::isLocal(split->first)) continue;
            identity.endpoint = address;
            break;
        }
    }
    if (!identity.endpoint && !advertise_.empty()) identity.endpoint = advertise_.front();
    if (auto candidates = daemonCandidates(); !candidates.empty()) {
        identity.candidates = std::move(candidates);
        identity.candidatesUpdated = coding::Date::fromSystemClock(wallNow());
    }
    return identity;
}

std::vector<mesh::MeshPeer> NetworkService::linkedComputerPeers() const {
    std::vector<mesh::MeshPeer> out;
    for (const auto& peer : peers_)
        if (membership_.isComputer(peer.publicKey)) out.push_back(peer);
    return out;
}

std::vector<NetworkService::LinkedName> NetworkService::linkedComputerNames() const {
    std::vector<LinkedName> out;
    const auto inSource = [&](std::string_view source, const Key& key) {
        const auto it = membership_.introductions.find(std::string(source));
        return it != membership_.introductions.end() && it->second.count(key);
    };
    for (const auto& peer : peers_) {
        const Key& key = peer.publicKey;
        if (membership_.isComputer(key)) continue;
        if (inSource(Memberships::accountSource, key)) {
            out.push_back({peer, "your Apple Account"});
            continue;
        }
        if (inSource(Memberships::grantsSource, key)) {
            out.push_back({peer, "your linked Macs"});
            continue;
        }
        for (const auto& [source, keys] : membership_.introductions) {
            if (std::string_view(source).substr(0, Memberships::linkSourcePrefix.size()) != Memberships::linkSourcePrefix ||
                !keys.count(key))
                continue;
            const auto via = mesh::bytesFromHex(std::string_view(source).substr(Memberships::linkSourcePrefix.size()));
            if (!via) break;
            const auto introducer =
                std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p.publicKey == *via; });
            out.push_back({peer, introducer == peers_.end() ? std::string("a linked Mac") : introducer->name});
            break;
        }
    }
    return out;
}

std::vector<mesh::MeshPeer> NetworkService::linkedComputers() const {
    auto out = linkedComputerPeers();
    for (auto& named : linkedComputerNames()) out.push_back(std::move(named.peer));
    return out;
}

std::optional<mesh::MeshPeer> NetworkService::linkedComputer(const std::string& name) const {
    const auto characters = text::characters(name);
    if (!characters) return std::nullopt;
    const auto blank = [](const std::string& character) {
        const auto points = text::codePoints(character);
        return points && std::all_of(points->begin(), points->end(), text::isWhitespaceOrNewline);
    };
    auto first = characters->begin();
    auto last = characters->end();
    while (first != last && blank(*first)) ++first;
    while (last != first && blank(*(last - 1))) --last;
    if (first == last) return std::nullopt;
    std::string trimmed;
    for (auto it = first; it != last; ++it) trimmed += *it;
    // Compared without regard to case, as whole texts; the computer's own name is not trimmed.
    const auto wanted = text::lowercased(trimmed);
    for (const auto& peer : linkedComputers())
        if (text::lowercased(peer.name) == wanted) return peer;
    return std::nullopt;
}

std::optional<mesh::DeviceHealth> NetworkService::peerSummary(const Key& key) const {
    if (!isRunning() || !daemon_) return std::nullopt;
    const auto hex = mesh::hexKey(key);
    for (const auto& peer : daemon_->peers) {
        if (!peer.public_key || *peer.public_key != hex) continue;
        if (peer.health) return peer.health;
        return mesh::DeviceHealth::fromPath(peer.path);
    }
    return std::nullopt;
}

std::optional<std::string> NetworkService::displayName(const std::string& hexKey) const {
    for (const auto& peer : peers_)
        if (mesh::hexKey(peer.publicKey) == hexKey) return peer.name;
    return std::nullopt;
}

std::optional<NetworkServiceError> NetworkService::setAccessRules(const std::vector<std::string>& rules,
                                                                  const Key& computer) {
    std::vector<std::string> normal;
    for (const auto& rule : rules) {
        auto form = mesh::MeshAccessRules::normalize(rule);
        if (!form) return NetworkServiceError::invalidAccessRules;
        normal.push_back(std::move(*form));
    }
    if (computer.size() != 32) return NetworkServiceError::invalidAccessRules;
    auto next = accessRules_;
    if (normal.empty()) next.erase(computer);
    else next[computer] = std::move(normal);
    assign(accessRules_, std::move(next));
    saveAccessRules();
    writeConfig(false);
    return std::nullopt;
}

}  // namespace qm::host
