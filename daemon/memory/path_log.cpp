/*
 * Turns engine events into log sentences and stays silent when an event brings nothing new.
 * PathLog::line remembers the last path described for each peer, the reasons already told, the
 * peers being checked from a fresh port and the last NAT text. A changed path clears that peer's
 * told reasons, so the same failure can be reported again later.
 */
#include "daemon/memory/path_log.h"

#include "core/keys/key_text.h"

namespace quillmere_net::daemon {

std::string device_name(const Key32& key, const std::vector<PeerEntry>& peers) {
    std::vector<keys::NamedKey> named;
    named.reserve(peers.size());
    for (const PeerEntry& p : peers) named.push_back({p.name, p.public_key});
    return keys::device_name(key, named);
}

namespace {

std::string_view nat_text(NatKind k) {
    switch (k) {
    case NatKind::open: return "open";
    case NatKind::endpoint_independent: return "endpoint-independent";
    case NatKind::address_dependent: return "address-dependent";
    case NatKind::unknown: break;
    }
    return "unknown";
}

}  // namespace

std::optional<std::string> PathLog::line(const Event& e, const std::vector<PeerEntry>& peers) {
    switch (e.kind) {
    case Event::Kind::path: {
        // Only the address or device that belongs to the path's kind is filled in, so leftovers in
        // the event don't count as a change. The round-trip time is left out as well: a new time
        // on the same path gives no sentence.
        Description now{e.path.kind, {}, {}};
        if (e.path.kind == Path::Kind::direct) now.address = e.path.address;
        if (e.path.kind == Path::Kind::device) now.device = e.path.device;
        // Copied before the entry is overwritten, since the wording below depends on the path
        // before this one.
        std::optional<Description> before;
        if (auto it = described_.find(e.peer); it != described_.end()) before = it->second;
        described_[e.peer] = now;
        if (before == now) return std::nullopt;
        told_[e.peer].clear();
        // Any change of path uses up the mark, so "from a fresh port" appears only when the first
        // change after the fresh-port event is to a direct path.
        const bool was_fresh = fresh_.erase(e.peer) > 0;
        const std::string name = device_name(e.peer, peers);
        switch (e.path.kind) {
        case Path::Kind::direct: {
            std::string s = name + ": direct to " + e.path.address.text() + (was_fresh ? " from a fresh port" : "");
            if (e.path.rtt) s += " (" + std::to_string(e.path.rtt->count()) + " ms)";
            return s;
        }
        case Path::Kind::service:
        case Path::Kind::device: {
            const std::string route = e.path.kind == Path::Kind::device ? "through " + device_name(e.path.device, peers)
                                                                        : "through Quillmere's service";
            // The other sentence covers a first path as well as a move from no path or between the
            // service and a device.
            if (before && before->kind == Path::Kind::direct) return name + ": the direct path stopped answering; " + route;
            return name + ": no direct path answered in time; " + route;
        }
        case Path::Kind::none:
            // A peer whose first event is "no path" has lost nothing, so nothing is said, though
            // the description is stored.
            if (!before) return std::nullopt;
            if (before->kind == Path::Kind::direct) return name + ": the direct path stopped answering; no path";
            if (before->kind == Path::Kind::service) return name + ": nothing more through Quillmere's service; no path";
            // Only a device is left here: an earlier "none" equals the new description and
            // returned above.
            return name + ": the relay stopped answering; no path";
        }
        return std::nullopt;
    }
    case Event::Kind::unreachable:
        // The insert fails when this reason was already told for the current path.
        if (!told_[e.peer].insert(e.reason).second) return std::nullopt;
        return device_name(e.peer, peers) + ": no direct address answers (" + e.reason + "); trying again later";
    case Event::Kind::nat: {
        const std::string text(nat_text(e.nat));
        // Nothing is stored at first, so the first NAT event gives a sentence even when the kind
        // is unknown.
        if (nat_ == text) return std::nullopt;
        nat_ = text;
        return "this network's NAT: " + text;
    }
    case Event::Kind::fresh_port:
        // The mark is set even when the sentence below is held back, because the next direct path
        // needs it.
        fresh_.insert(e.peer);
        if (!told_[e.peer].insert("fresh-port").second) return std::nullopt;
        return device_name(e.peer, peers) + ": no direct address answers from this port; checking from a fresh one";
    case Event::Kind::service:
        return device_name(e.peer, peers) + " passed on its owner's answer about Quillmere's service: " +
               (e.allowed ? "allowed" : "not allowed");
    case Event::Kind::other:
        break;
    }
    return std::nullopt;
}

}  // namespace quillmere_net::daemon

