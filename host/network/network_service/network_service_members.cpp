// The memberships: which source vouches for which key, and how the peer list follows.
#include "host/network/network_service/network_service.h"

#include "kit/mesh/mac_card.h"
#include "kit/mesh/service_knocks.h"
#include "platform/settings/settings_store.h"

#include <algorithm>

namespace qm::host {

namespace {

bool hasKey(const std::vector<mesh::MeshPeer>& peers, const Key& key) {
    return std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.publicKey == key; });
}

// One source name per linked computer, made from its key, so a new roster from one sender replaces
// what that sender said before and leaves the other senders' entries alone.
std::string linkSource(const Key& key) { return std::string(Memberships::linkSourcePrefix) + mesh::hexKey(key); }

}  // namespace

// A daemon key that does not decode, or decodes to nothing, is treated like a missing status: the
// last known key is returned, and that may be none.
std::optional<Key> NetworkService::ownKey() const {
    if (daemon_) {
        auto key = mesh::bytesFromHex(daemon_->public_key);
        if (key && !key->empty()) return key;
    }
    // A status that went stale for a moment does not make the daemon's key unknown: every list
    // that must leave this computer out would take it in meanwhile.
    return knownOwnKey_;
}

// The overlay address is derived from the key, so two different keys can land on one address. A
// peer with the same key is no clash, which lets a member already listed be announced again.
bool NetworkService::overlayClashes(const Key& key, const std::vector<mesh::MeshPeer>& peers) const {
    const auto overlay = mesh::MeshConfig::overlayAddress(key);
    return std::any_of(peers.begin(), peers.end(), [&](const auto& p) {
        return p.publicKey != key && mesh::MeshConfig::overlayAddress(p.publicKey) == overlay;
    });
}

// If encoding fails, nothing is written and the stored value stays as it was.
void NetworkService::saveMemberships() {
    if (auto bytes = coding::encode(membership_))
        env_.defaults.set(Memberships::settingKey, settings::Data(bytes->begin(), bytes->end()));
}

// Takes the whole list one source vouches for. A direct source binds a single key to itself;
// another source has its introduction set replaced. The peer list is then merged from the accepted
// entries, and commitMemberships() removes peers that have lost their backing and decides whether
// the config is written.
void NetworkService::updateMembers(const std::vector<mesh::MeshPeer>& members, const std::optional<Key>& selfKey,
                                   const std::string& source, bool direct) {
    std::vector<mesh::MeshPeer> accepted;
    // The cap counts positions in the incoming list, so entries skipped below use up a place too.
    const std::size_t count = std::min(members.size(), maxMembers);
    for (std::size_t i = 0; i < count; ++i) {
        mesh::MeshPeer member = members[i];
        // Candidates in the list are not taken over, so an entry that replaces a peer below
        // arrives without them.
        member.candidates.reset();
        member.candidatesUpdated.reset();
        // Keys of another length stop here, before an overlay address is computed from them or
        // they enter a membership set.
        if (member.publicKey.size() != 32) continue;
        // Both checks need the own key and are skipped when none is known. The second catches a
        // different key that would take this computer's own overlay address.
        if (selfKey) {
            if (member.publicKey == *selfKey) continue;
            if (mesh::MeshConfig::overlayAddress(member.publicKey) == mesh::MeshConfig::overlayAddress(*selfKey)) continue;
        }
        // The peer already listed keeps the address; the newcomer is left out of the peer list and
        // of the source's keys as well.
        if (overlayClashes(member.publicKey, peers_)) continue;
        accepted.push_back(std::move(member));
    }

    // These must be read before the memberships and peers change, since they are the "before" side
    // of the comparison in commitMemberships().
    const auto oldDeadlines = accessDeadlines();
    const auto oldOffsite = offsiteCandidates();
    Memberships next = membership_;

    if (direct && !accepted.empty()) {
        accepted.resize(1);
        const Key& key = accepted.front().publicKey;
        // The early returns in this branch leave everything untouched, because the changes so far
        // are in a local copy. A key that is a computer's, or is bound to another source, cannot
        // be claimed.
        if (next.isComputer(key)) return;
        for (const auto& [other, value] : next.direct)
            if (other != source && value == key) return;
        // A revoked key can come back through the source recorded with the revocation, and through
        // no other direct source.
        if (const auto revoked = next.revoked.find(key); revoked != next.revoked.end() && revoked->second != source)
            return;
        // Changing keys revokes the old one. If source p moves from K1 to K2, direct[p] is K2 and
        // revoked[K1] is p. If p returns to K1, the check above lets it through, K2 becomes
        // revoked and K1 is cleared.
        if (const auto previous = next.direct.find(source); previous != next.direct.end() && previous->second != key)
            next.revoked[previous->second] = source;
        next.direct[source] = key;
        next.revoked.erase(key);
    } else {
        // The set replaces the source's earlier one instead of adding to it: leaving a key out of
        // the list is how a source withdraws it.
        std::set<Key> keys;
        for (const auto& member : accepted) keys.insert(member.publicKey);
        next.introductions[source] = std::move(keys);
    }
    // Stored before the merge, because the checks in the loop below ask membership_ and must see
    // the new state.
    assign(membership_, std::move(next));

    const auto oldPeers = peers_;
    auto peers = peers_;
    for (const auto& member : accepted) {
        // An introduction may still name a revoked key. It stays in the source's set but brings no
        // peer into the list.
        if (membership_.revoked.count(member.publicKey)) continue;
        const auto existing =
            std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.publicKey == member.publicKey; });
        if (existing == peers.end()) {
            peers.push_back(member);
            continue;
        }
        if (membership_.isComputer(member.publicKey)) continue;
        // A directly bound peer is not rewritten by what others say about it; a direct update can
        // do that.
        if (!direct && membership_.directSource(member.publicKey)) continue;
        // A device's introduction never rewrites a computer that the account, the grants or a
        // linked computer vouch for: its name, endpoint and lighthouse flag are theirs to give.
        if (!direct && !Memberships::isComputerSource(source) && isComputerMember(member)) continue;
        *existing = member;
    }
    assign(peers_, std::move(peers));
    commitMemberships(oldPeers, oldDeadlines, oldOffsite);
}

// An empty list is also passed on: the account then vouches for nobody, and peers that had no
// other backing are dropped.
void NetworkService::setAccountMembers(const std::vector<mesh::MeshPeer>& members) {
    std::vector<mesh::MeshPeer> accepted;
    for (const auto& member : members)
        if (auto card = mesh::MacCard::accepted(member)) accepted.push_back(std::move(*card));
    updateMembers(accepted, ownKey(), std::string(Memberships::accountSource), false);
}

// A roster counts only when its sender is itself a known computer and is not revoked.
void NetworkService::applyMacRoster(const std::vector<mesh::MeshPeer>& macs, const Key& sender) {
    if (!membership_.isComputer(sender) || membership_.revoked.count(sender)) return;
    const auto self = ownKey();
    updateMembers(mesh::MacCard::acceptedRoster(macs, sender, self), self, linkSource(sender), false);
}

// Adds missing peers but, unlike updateMembers(), never rewrites one already listed. Revoked keys
// are left out of the grant set altogether.
void NetworkService::setGrantComputers(const std::vector<mesh::MeshPeer>& computers) {
    const auto self = ownKey();
    std::vector<mesh::MeshPeer> kept;
    for (const auto& computer : computers) {
        auto card = mesh::MacCard::accepted(computer);
        if (!card) continue;
        if (self && card->publicKey == *self) continue;
        if (membership_.revoked.count(card->publicKey)) continue;
        kept.push_back(std::move(*card));
    }
    // Collected before the address checks below, so a card whose address is taken is still
    // recorded as granted. A later call with the same cards can add its peer once the address is
    // free.
    std::set<Key> keys;
    for (const auto& card : kept) keys.insert(card.publicKey);

    std::vector<mesh::MeshPeer> toAdd;
    // Grows with each card added, so of two cards in one call with the same key or address, the
    // first wins.
    auto withAdded = peers_;
    for (const auto& card : kept) {
        if (hasKey(withAdded, card.publicKey) || overlayClashes(card.publicKey, withAdded)) continue;
        if (self && mesh::MeshConfig::overlayAddress(card.publicKey) == mesh::MeshConfig::overlayAddress(*self)) continue;
        toAdd.push_back(card);
        withAdded.push_back(card);
    }

    const std::string grants(Memberships::grantsSource);
    const auto current = membership_.introductions.find(grants);
    const std::set<Key> held = current == membership_.introductions.end() ? std::set<Key>{} : current->second;
    // Equal keys alone are not enough to stop: a granted computer may still be missing from the
    // peer list.
    if (held == keys && toAdd.empty()) return;

    Memberships next = membership_;
    // No grants means no entry, which the lookup above reads back as an empty set.
    if (keys.empty()) next.introductions.erase(grants);
    else next.introductions[grants] = keys;
    assign(membership_, std::move(next));
    const auto oldPeers = peers_;
    assign(peers_, std::move(withAdded));
    // Without old deadlines or off-site candidates to compare, the config is written here only if
    // the peer list changed. The memberships are saved either way.
    commitMemberships(oldPeers, std::nullopt, std::nullopt);
}

// No date removes the source's deadline. An unchanged value returns before the save and the config
// write.
void NetworkService::setDeadline(const std::optional<coding::Date>& date, const std::string& source) {
    std::optional<coding::Date> stored;
    if (membership_.deadlines) {
        if (const auto it = membership_.deadlines->find(source); it != membership_.deadlines->end()) stored = it->second;
    }
    if (stored == date) return;
    Memberships next = membership_;
    // Without a map, only a real date gets this far, since removing from nothing has already
    // returned as unchanged.
    if (!next.deadlines) next.deadlines.emplace();
    if (date) (*next.deadlines)[source] = *date;
    else next.deadlines->erase(source);
    assign(membership_, std::move(next));
    saveMemberships();
    writeConfig(false);
}

// A missing entry and an empty list mean the same, so an empty list erases the entry instead of
// storing it.
void NetworkService::setMembershipEntries(const std::vector<std::string>& ports, const std::string& source) {
    std::vector<std::string> current;
    if (membership_.rules) {
        if (const auto it = membership_.rules->find(source); it != membership_.rules->end()) current = it->second;
    }
    if (current == ports) return;
    Memberships next = membership_;
    if (!next.rules) next.rules.emplace();
    if (ports.empty()) next.rules->erase(source);
    else (*next.rules)[source] = ports;
    assign(membership_, std::move(next));
    saveMemberships();
    writeConfig(false);
}

// Replaces the reach of all sources at once, so a source absent from the map loses its entry. None
// and an empty map compare as equal.
void NetworkService::setMembershipKeys(const std::map<std::string, std::vector<Key>>& reach) {
    if (membership_.reach.value_or(std::map<std::string, std::vector<Key>>{}) == reach) return;
    Memberships next = membership_;
    if (reach.empty()) next.reach.reset();
    else next.reach = reach;
    assign(membership_, std::move(next));
    saveMemberships();
    writeConfig(false);
}

// Keeps helpers whose overlay address is neither this computer's nor a peer's, so a computer that
// is already a peer is not listed as a helper too.
void NetworkService::setHelpers(const std::vector<mesh::ServiceConfig::Helper>& helpers) {
    const auto self = ownKey();
    std::vector<mesh::ServiceConfig::Helper> kept;
    for (const auto& helper : helpers) {
        const auto overlay = mesh::MeshConfig::overlayAddress(helper.publicKey);
        if (self && overlay == mesh::MeshConfig::overlayAddress(*self)) continue;
        if (hasKey(peers_, helper.publicKey)) continue;
        if (std::any_of(peers_.begin(), peers_.end(),
                        [&](const auto& p) { return mesh::MeshConfig::overlayAddress(p.publicKey) == overlay; }))
            continue;
        kept.push_back(helper);
    }
    const auto current = membership_.helpers.value_or(std::vector<mesh::ServiceConfig::Helper>{});
    // The comparison follows the order, so the same helpers in another order count as a change and
    // are written again.
    if (current.size() == kept.size() && std::equal(current.begin(), current.end(), kept.begin())) return;
    Memberships next = membership_;
    if (kept.empty()) next.helpers.reset();
    else next.helpers = std::move(kept);
    assign(membership_, std::move(next));
    saveMemberships();
    writeConfig(false);
}

// Takes back everything the source has given: its deadline, rules, reach, direct key and
// introductions.
void NetworkService::updateDeviceAccess(const std::string& source) {
    const auto oldDeadlines = accessDeadlines();
    const auto oldOffsite = offsiteCandidates();
    Memberships next = membership_;
    if (next.deadlines) next.deadlines->erase(source);
    bool removedRules = false;
    if (next.rules) removedRules = next.rules->erase(source) > 0;
    if (next.reach) next.reach->erase(source);
    if (const auto held = next.direct.find(source); held != next.direct.end()) {
        // Dropping the binding alone would keep the peer if another source also introduces the
        // key, so the key is revoked. A computer's key is spared because it has its own standing.
        // This must precede the erase, which ends the iterator.
        if (!next.isComputer(held->second)) next.revoked[held->second] = source;
        next.direct.erase(held);
    }
    next.introductions.erase(source);
    assign(membership_, std::move(next));
    commitMemberships(std::nullopt, oldDeadlines, oldOffsite);
    // commitMemberships() compares peers, deadlines and off-site candidates but not rules, so a
    // removed rule needs a config write of its own.
    if (removedRules) writeConfig(true);
}

// Prunes the peer list, saves the memberships in every case and writes the config at most once. A
// missing old deadline map or candidate set is not compared; a missing old peer list stands for
// the current one.
void NetworkService::commitMemberships(const std::optional<std::vector<mesh::MeshPeer>>& oldPeers,
                                       const std::optional<std::map<Key, coding::Date>>& oldDeadlines,
                                       const std::optional<std::set<Key>>& oldOffsite) {
    // Copied before the pruning below, so that the removal of a peer is itself seen as a change.
    const auto before = oldPeers.value_or(peers_);
    const auto members = membership_.memberKeys();
    auto peers = peers_;
    // Revocation wins over vouching: a revoked key goes even when sources still introduce it.
    std::erase_if(peers, [&](const mesh::MeshPeer& p) {
        return !members.count(p.publicKey) || membership_.revoked.count(p.publicKey);
    });
    assign(peers_, std::move(peers));
    saveMemberships();
    if (!(peers_.size() == before.size() && std::equal(peers_.begin(), peers_.end(), before.begin()))) {
        writeConfig(false);
    } else if (oldDeadlines && accessDeadlines() != *oldDeadlines) {
        writeConfig(false);
    } else if (oldOffsite && offsiteCandidates() != *oldOffsite) {
        writeConfig(false);
    }
}

std::optional<std::string> NetworkService::membershipEntry(const Key& key) const { return membership_.directSource(key); }

// An introduction by a source that is not a computer source does not make a peer a computer.
bool NetworkService::isComputerMember(const mesh::MeshPeer& peer) const {
    const Key& key = peer.publicKey;
    if (membership_.isComputer(key)) return true;
    for (const auto& [source, keys] : membership_.introductions) {
        if (Memberships::isComputerSource(source) && keys.count(key)) return true;
    }
    return false;
}

// Narrower than isComputerMember(): a key known only from a linked computer's roster is not
// included.
std::set<Key> NetworkService::computerKeys() const {
    std::set<Key> keys = membership_.computers.value_or(std::set<Key>{});
    for (const auto source : {Memberships::accountSource, Memberships::grantsSource}) {
        if (const auto it = membership_.introductions.find(std::string(source)); it != membership_.introductions.end())
            keys.insert(it->second.begin(), it->second.end());
    }
    return keys;
}

std::set<Key> NetworkService::ownKeys() const {
    auto keys = computerKeys();
    if (ownPhones) {
        // A phone that has no key bound to it yet adds nothing.
        for (const auto& phone : ownPhones())
            if (const auto it = membership_.direct.find(phone); it != membership_.direct.end()) keys.insert(it->second);
    }
    return keys;
}

// Computed over the current peer list, so the result can change with the peers while the stored
// deadlines stay the same.
std::map<Key, coding::Date> NetworkService::accessDeadlines() const {
    std::vector<Key> keys;
    for (const auto& peer : peers_) keys.push_back(peer.publicKey);
    return mesh::MeshAccessDeadlines::compute(keys, membership_.direct, membership_.introductions,
                                              membership_.deadlines.value_or(std::map<std::string, coding::Date>{}),
                                              membership_.computers.value_or(std::set<Key>{}));
}

// Reach is stored by source and resolved to a key here, so it follows a source to its new key. A
// source with no direct key is left out.
std::map<Key, std::vector<Key>> NetworkService::reachByKey() const {
    std::map<Key, std::vector<Key>> out;
    if (!membership_.reach) return out;
    for (const auto& [source, keys] : *membership_.reach)
        if (const auto it = membership_.direct.find(source); it != membership_.direct.end()) out[it->second] = keys;
    return out;
}

std::map<Key, std::vector<std::string>> NetworkService::rulesByKey() const {
    std::map<Key, std::vector<std::string>> out;
    if (membership_.rules) {
        for (const auto& [source, rules] : *membership_.rules)
            if (const auto it = membership_.direct.find(source); it != membership_.direct.end()) out[it->second] = rules;
    }
    // Applied last, and it replaces instead of merging: a key with {"22"} from its source and
    // {"80"} here ends up with {"80"}.
    for (const auto& [key, rules] : accessRules_) out[key] = rules;
    return out;
}

}  // namespace qm::host
