/*
 * Merges the network's members into the configured peers and removes peers that would share an
 * overlay IPv4 address. The address depends on just the first two bytes of a key, so different
 * keys can meet on one: keys starting 5, 0 and 5, 254 both get 10.77.5.1. add_members resolves
 * such conflicts before it appends anything, and configured peers win; drop_shared_addresses goes
 * through the list as it stands and also reserves the node's own address.
 */
#include <algorithm>
#include <map>
#include <set>

#include "core/daemon_config/settings.h"
#include "core/keys/key_text.h"

namespace quillmere_net::daemon {

std::vector<std::string> add_members(DaemonConfig& config, const std::vector<membership::Member>& members) {
    std::set<Key32> configured;
    std::set<std::array<std::uint8_t, 4>> taken;
    for (const PeerEntry& p : config.peers) {
        if (auto k = keys::unhex32(p.public_key)) {
            configured.insert(*k);
            taken.insert(overlay_ipv4(*k));
        }
    }

    std::vector<std::string> left_out;
    std::set<Key32> seen;
    std::map<std::array<std::uint8_t, 4>, std::vector<std::pair<Key32, const membership::Member*>>> groups;
    for (const membership::Member& m : members) {
        auto k = keys::unhex32(m.key);
        // Unreadable, configured and repeated keys are skipped without being named in the result.
        // Of two members with the same key the first counts.
        if (!k || configured.count(*k) || !seen.insert(*k).second) continue;
        const auto address = overlay_ipv4(*k);
        if (taken.count(address)) {
            left_out.push_back(m.name);
            continue;
        }
        groups[address].emplace_back(*k, &m);
    }

    std::vector<std::pair<Key32, const membership::Member*>> accepted;
    for (auto& [address, group] : groups) {
        if (group.size() == 1) {
            accepted.push_back(group.front());
            continue;
        }
        // Exactly one owner in the group gets the address and the others are left out; with no
        // owner, or with two or more, nobody gets it.
        const auto owners = std::count_if(group.begin(), group.end(), [](const auto& e) { return e.second->owner; });
        for (const auto& e : group) {
            if (owners == 1 && e.second->owner) accepted.push_back(e);
            else left_out.push_back(e.second->name);
        }
    }
    // Makes the order of the appended peers independent of the order in which the members came.
    std::sort(accepted.begin(), accepted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, m] : accepted) {
        PeerEntry p;
        p.name = m->name;
        p.public_key = m->key;
        p.allow = m->ports;
        p.expires_at = m->expires;
        config.peers.push_back(std::move(p));
    }
    std::sort(left_out.begin(), left_out.end());
    return left_out;
}

std::vector<std::string> drop_shared_addresses(DaemonConfig& config, const Key32& own_key) {
    const auto own = overlay_ipv4(own_key);
    std::map<std::array<std::uint8_t, 4>, Key32> holders;
    std::vector<std::string> removed;
    std::vector<PeerEntry> kept;
    for (PeerEntry& p : config.peers) {
        auto k = keys::unhex32(p.public_key);
        // An entry whose key does not read has no address to conflict over, so it stays.
        if (!k) {
            kept.push_back(std::move(p));
            continue;
        }
        const auto address = overlay_ipv4(*k);
        bool keep = address != own;
        if (keep) {
            auto [it, inserted] = holders.emplace(address, *k);
            // Repeated entries with the same key are all kept; only a different key on a held
            // address is removed.
            keep = inserted || it->second == *k;
        }
        if (keep) kept.push_back(std::move(p));
        else removed.push_back(p.name);
    }
    config.peers = std::move(kept);
    return removed;
}

}  // namespace quillmere_net::daemon
