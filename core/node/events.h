// What the engine tells its host: the eight event kinds and their JSON text. Values; the engine
// queues them under the node's lock and the engine turn writes them out after releasing it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/paths/address.h"

namespace quillmere_net::node {

using Key = std::array<std::uint8_t, 32>;
using Duration = std::chrono::nanoseconds;

enum class PathKind : std::uint8_t { none = 0, direct = 1, relay = 2 };
enum class RelayVia : std::uint8_t { none = 0, device = 1, service = 2 };

// How a peer is reached now.
struct Path {
    PathKind kind = PathKind::none;
    RelayVia via = RelayVia::none;
    std::optional<candidates::SocketAddr> addr;  // direct
    std::optional<Key> device;                   // relay through a lighthouse device

    static Path none() { return {}; }
    static Path direct(const candidates::SocketAddr& a) { return {PathKind::direct, RelayVia::none, a, {}}; }
    static Path through_device(const Key& k) { return {PathKind::relay, RelayVia::device, {}, k}; }
    static Path through_service() { return {PathKind::relay, RelayVia::service, {}, {}}; }
    friend bool operator==(const Path&, const Path&) = default;
};

struct Event {
    enum class Kind : std::uint8_t {
        local_candidates,
        need_candidates,
        path,
        unreachable,
        nat,
        fresh_port,
        incoming,
        service,
    };
    Kind kind = Kind::local_candidates;
    Key peer{};                    // every kind that names a peer; the sender for service
    Path path;                     // path
    std::optional<Duration> rtt;   // path
    std::string reason;            // unreachable
    std::uint8_t nat = 0;          // nat
    std::uint16_t port = 0;        // incoming
    bool allowed = false;          // service
    std::uint64_t at = 0;          // service

    static Event path_event(const Key& peer, Path path, std::optional<Duration> rtt = {});
    static Event simple(Kind kind, const Key& peer);
    // Compact JSON with members in name order.
    std::string to_json() const;
};

std::string key_hex(const Key& key);
// Seconds + nanoseconds / 1e9, times 1000, as a JSON number (".0" on whole values).
std::string millis_text(Duration d);
std::string_view nat_word(std::uint8_t nat);
std::string_view path_word(PathKind kind);

}  // namespace quillmere_net::node
