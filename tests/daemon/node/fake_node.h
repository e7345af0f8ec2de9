// A stand-in for a running node whose engine answers come from plain tables the test fills in,
// and which records what it was given. Header-only; used by the daemon state tests.
#pragma once

#include <map>
#include <tuple>
#include <utility>

#include "daemon/node/running_node.h"

namespace quillmere_net::daemon::test {

// Implements RunningNode with plain public fields: a test fills in what the getters return and
// reads back what the setters stored. No engine, socket or clock is behind it, so nothing happens
// between calls. The peers table ties the methods together: add_peer fills it, replace_engine
// empties it, and path, set_peer_candidates and remember_endpoint consult it to tell known peers
// from unknown ones. Lists handed out by replace_engine and take_delivered are emptied by the
// call.
class FakeNode : public RunningNode {
public:
    Key32 key{};
    std::optional<json::SocketAddress> v4_socket = json::SocketAddress{false, {}, 47200};
    std::optional<json::SocketAddress> v6_socket;
    // Makes socket_address(false) return nothing while has_socket(false) still says there is a
    // socket.
    bool v4_unreadable = false;
    std::array<std::uint8_t, 4> ip4{10, 77, 1, 2};
    // The bytes not listed are zero, which gives fd71:6c6d:7265:100::.
    std::array<std::uint8_t, 16> ip6{0xfd, 0x71, 0x6c, 0x6d, 0x72, 0x65, 1};
    bool is_lighthouse = false;
    std::optional<service::Answer> answer;
    std::vector<Instant> told;
    std::map<Key32, PeerSettings> peers;
    // Keeps the order of the add_peer calls, which the map, sorted by key, loses. A peer added
    // twice appears twice.
    std::vector<Key32> added_order;
    std::map<Key32, Path> paths;
    std::map<Key32, std::string> marked;
    std::map<Key32, Health> healths;
    std::vector<std::tuple<Key32, int, int>> health_asks;
    std::vector<Key32> lighthouse_keys;
    std::vector<json::SocketAddress> candidates;
    std::vector<json::SocketAddress> stun;
    // Counts calls, so a test can tell that an unchanged list was not set again.
    int stun_sets = 0;
    std::vector<json::SocketAddress> mapped;
    int mapped_sets = 0;
    std::map<Key32, std::vector<std::string>> peer_candidates;
    std::vector<std::pair<Key32, json::SocketAddress>> remembered;
    std::vector<std::pair<Key32, std::uint32_t>> fresh_checks_under_way;
    std::vector<std::pair<Key32, std::uint32_t>> fresh_checks_resumed;
    std::vector<json::SocketAddress> engine_listens;
    std::vector<Bytes> sent;
    int flushes = 0;
    std::vector<std::chrono::milliseconds> polls;
    std::vector<int> polled_with;  // the caller's descriptor of each poll
    std::error_code poll_error;
    std::vector<Bytes> delivered;

    Key32 public_key() const override { return key; }
    bool has_socket(bool v6) const override { return (v6 ? v6_socket : v4_socket).has_value(); }
    std::optional<json::SocketAddress> socket_address(bool v6) const override {
        if (!v6 && v4_unreadable) return std::nullopt;
        return v6 ? v6_socket : v4_socket;
    }
    std::array<std::uint8_t, 4> overlay_ipv4() const override { return ip4; }
    std::array<std::uint8_t, 16> overlay_ipv6() const override { return ip6; }
    bool lighthouse() const override { return is_lighthouse; }
    std::optional<service::Answer> service_answer() const override { return answer; }
    void set_service_answer(const service::Answer& a) override { answer = a; }
    void tell_service(Instant now) override { told.push_back(now); }
    // The swapped-in engine starts without peers, so the caller has to add them again. The other
    // tables, such as paths and stun, survive the swap.
    std::vector<std::pair<Key32, std::uint32_t>> replace_engine(const config::NodeConfig& settings) override {
        engine_listens.push_back(settings.listen);
        peers.clear();
        added_order.clear();
        // Leaves the list empty, so a second swap hands out nothing unless the test fills it
        // again.
        return std::exchange(fresh_checks_under_way, {});
    }
    void check_from_fresh_port(const Key32& peer, std::uint32_t number, Instant) override {
        fresh_checks_resumed.emplace_back(peer, number);
    }
    void add_peer(const PeerSettings& p, Instant) override {
        peers[p.key] = p;
        added_order.push_back(p.key);
    }
    std::optional<Path> path(const Key32& peer) const override {
        // A scripted path wins, even for a peer never added. An added peer without one has
        // Path::none(), and an unknown peer gives nullopt.
        if (auto it = paths.find(peer); it != paths.end()) return it->second;
        if (peers.count(peer)) return Path::none();
        return std::nullopt;
    }
    std::optional<std::string> unreachable(const Key32& peer) const override {
        if (auto it = marked.find(peer); it != marked.end()) return it->second;
        return std::nullopt;
    }
    std::optional<Health> health(const Key32& peer, int relay, int away) const override {
        // The interface makes this method const, yet the question has to be recorded. The cast is
        // valid as long as the FakeNode itself isn't declared const.
        const_cast<FakeNode*>(this)->health_asks.emplace_back(peer, relay, away);
        if (auto it = healths.find(peer); it != healths.end()) return it->second;
        return std::nullopt;
    }
    std::vector<Key32> lighthouses() const override { return lighthouse_keys; }
    std::vector<json::SocketAddress> local_candidates() const override { return candidates; }
    std::vector<json::SocketAddress> stun_servers() const override { return stun; }
    void set_stun_servers(const std::vector<json::SocketAddress>& s, Instant) override {
        stun = s;
        ++stun_sets;
    }
    std::vector<json::SocketAddress> mapped_candidates() const override { return mapped; }
    void set_mapped_candidates(const std::vector<json::SocketAddress>& m, Instant) override {
        mapped = m;
        ++mapped_sets;
    }
    bool set_peer_candidates(const Key32& peer, const std::vector<std::string>& c, Instant) override {
        // Candidates for an unknown peer are refused and not recorded; for a known one they
        // replace the earlier list.
        if (!peers.count(peer)) return false;
        peer_candidates[peer] = c;
        return true;
    }
    bool remember_endpoint(const Key32& peer, const json::SocketAddress& a, Instant) override {
        if (!peers.count(peer)) return false;
        // Endpoints pile up instead of replacing each other, so repeated calls stay visible.
        remembered.emplace_back(peer, a);
        return true;
    }
    // Copies the bytes, because the span only refers to the caller's buffer.
    void send_packet(Instant, std::span<const std::uint8_t> packet) override { sent.emplace_back(packet.begin(), packet.end()); }
    void flush() override { ++flushes; }
    // Returns at once whatever wait is asked for; the test checks the recorded wait instead. A
    // default poll_error means success.
    std::error_code poll(std::chrono::milliseconds longest, int also_readable) override {
        polls.push_back(longest);
        polled_with.push_back(also_readable);
        return poll_error;
    }
    // Hands over each delivered packet once; the next call returns an empty list unless the test
    // adds more.
    std::vector<Bytes> take_delivered() override { return std::exchange(delivered, {}); }
};

}  // namespace quillmere_net::daemon::test
