// A stand-in engine for the meeting rooms and the relay client: paths set by the test, and a
// record of every report it is given. Used from the test's thread only.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/meet/engine_side.h"

namespace quillmere_net::meet::test {

// Test keys differ in the first byte alone, and name() prints just that byte, so give each peer
// its own.
inline Key key_of(std::uint8_t first) {
    Key k{};
    k[0] = first;
    return k;
}

class FakeEngine : public EngineSide {
public:
    // An ordered set, so peer_keys() lists peers by ascending key and the tests see a steady
    // order.
    std::set<Key> peers;
    // A peer with no entry has PathKind::none.
    std::map<Key, PathKind> paths;
    std::set<Key> in_doubt;
    std::set<Key> helpers;  // peers an own device may help

    std::vector<std::string> log;  // "opening 01", "ready 01", "closed 01", "announce 01", "ensure 01"
    std::vector<std::pair<Key, Bytes>> received;
    std::deque<std::pair<Key, Bytes>> relay_out;
    std::vector<json::SocketAddress> stun;

    // Two hex digits of the first byte, so key_of(0x1f) is logged as "1f".
    static std::string name(const Key& k) {
        static const char* digits = "0123456789abcdef";
        return {digits[k[0] >> 4], digits[k[0] & 15]};
    }
    // Counts exact entries: "ready 01" doesn't match "ready 012" or "opening 01".
    std::size_t count(const std::string& entry) const { return std::count(log.begin(), log.end(), entry); }

    std::vector<Key> peer_keys() const override { return {peers.begin(), peers.end()}; }
    PathKind path(const Key& peer) const override {
        // Uses find, since operator[] would add an entry and isn't available in a const method.
        auto it = paths.find(peer);
        return it == paths.end() ? PathKind::none : it->second;
    }
    bool direct_in_doubt(const Key& peer) const override { return in_doubt.count(peer) != 0; }
    bool own_device_may_help(const Key& peer) const override { return helpers.count(peer) != 0; }
    // Records the request and changes no path. A test that wants the path to come up must set
    // paths itself. The given time isn't logged, here or in the other reports.
    void ensure_path(const Key& peer, Instant) override { log.push_back("ensure " + name(peer)); }
    void announce_to_peer(const Key& peer, Instant) override { log.push_back("announce " + name(peer)); }
    void external_relay_opening(const Key& peer) override { log.push_back("opening " + name(peer)); }
    void external_relay_ready(const Key& peer, Instant) override { log.push_back("ready " + name(peer)); }
    void external_relay_closed(const Key& peer) override { log.push_back("closed " + name(peer)); }
    void receive_relay_packet(const Key& peer, std::span<const std::uint8_t> packet, Instant) override {
        // The span just points at the caller's bytes, so they are copied to stay valid for later
        // checks.
        received.emplace_back(peer, Bytes(packet.begin(), packet.end()));
    }
    std::optional<std::pair<Key, Bytes>> next_relay_packet() override {
        // The empty answer tells a caller that drains the queue to stop.
        if (relay_out.empty()) return std::nullopt;
        // The packet is moved out before pop_front destroys its slot. Packets leave in the order
        // the test queued them.
        auto item = std::move(relay_out.front());
        relay_out.pop_front();
        return item;
    }
    void set_stun_servers(std::span<const json::SocketAddress> servers, Instant) override {
        // Replaces the earlier list, so stun holds the latest one and an empty span clears it.
        stun.assign(servers.begin(), servers.end());
    }
};

}  // namespace quillmere_net::meet::test
