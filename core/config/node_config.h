// The settings a node is built from, filled either from fixed values (`fixed_config`) or from
// the JSON text of the C interface (`config_from_json`), with their defaults and clamps.
// Pure values and functions; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/socket_address.h"
#include "core/keys/node_key.h"

namespace quillmere_net::config {

using Duration = std::chrono::milliseconds;

struct StreamConfig {
    std::uint64_t buffer = 1'048'576;
    std::uint64_t backlog = 2;
    Duration keep_alive{5'000};
    Duration timeout{30'000};
};

enum class Role : std::uint8_t { automatic = 0, overseer = 1, never = 2 };

// What a node tells others about its wish and ability to be a lighthouse.
struct Candidacy {
    std::uint32_t score = 0;
    Role role = Role::automatic;
    bool capable = false;
};

// QUILLMERE_CRYPTO_WORKERS from the environment; 0 when absent or not a number.
std::uint32_t crypto_workers_setting();

struct NodeConfig {
    keys::NodeKey private_key;
    json::SocketAddress listen;
    bool lighthouse = false;
    Duration punch_timeout{3'000};
    Duration registration_interval{15'000};
    Duration registration_ttl{45'000};
    Duration keepalive{25'000};
    Duration fast_keepalive{1'000};
    Duration probe_interval{100};
    Duration punch_give_up{10'000};
    Duration handshake_retry{1'000};
    Duration stun_keepalive{25'000};
    Duration tick_interval{100};
    std::optional<StreamConfig> streams;
    std::vector<json::SocketAddress> stun_servers;
    std::vector<json::SocketAddress> advertise;
    Candidacy candidacy;
    std::uint32_t lighthouses = 3;
    std::optional<std::array<std::uint8_t, 16>> nat64_prefix;
    bool fresh_ports = true;
    // Threads that open received transport messages together (the engine's own among them);
    // 0 means one per core of the machine, 1 opens everything on the engine's thread. Taken
    // from the environment's QUILLMERE_CRYPTO_WORKERS (a count up to 256) when present.
    std::uint32_t crypto_workers = crypto_workers_setting();
};

// A configuration and the STUN server names ("host:port") still to be resolved.
struct Built {
    NodeConfig config;
    std::vector<std::string> stun_names;
};

// The node configuration text as read, before any check of its values. Absent keys are empty.
struct JsonConfig {
    std::string private_key;
    std::uint16_t listen_port = 0;
    std::optional<std::string> listen_address;
    bool lighthouse = false;
    std::optional<std::uint64_t> punch_timeout_ms;
    std::optional<std::uint64_t> keepalive_ms;
    std::optional<std::uint64_t> fast_keepalive_ms;
    std::optional<std::uint64_t> probe_interval_ms;
    std::optional<std::uint64_t> punch_give_up_ms;
    std::optional<std::vector<std::string>> stun_servers;
    std::optional<std::uint64_t> stun_keepalive_ms;
    bool streams = true;
    std::optional<std::uint64_t> stream_buffer;
    std::optional<std::uint64_t> listen_backlog;
    std::optional<std::string> nat64_prefix;
    std::vector<std::string> advertise;
    std::optional<std::uint64_t> stream_keep_alive_ms;
    std::optional<std::uint64_t> stream_timeout_ms;
};

// The two default STUN server names, one on port 3478 and one on 19302.
inline constexpr std::array<std::string_view, 2> default_stun_names = {
    "stun.cloudflare.com:3478", "stun.l.google.com:19302"};

json::Read<JsonConfig> read_json_config(std::string_view text);

// The configuration of the four-argument constructor (punch timeout 0: 3 s).
Built fixed_config(const std::array<std::uint8_t, 32>& private_key, std::uint16_t port, bool lighthouse,
                   std::uint64_t punch_timeout_ms);

// The configuration of a JSON text; nothing when the text does not read or a value is refused.
std::optional<Built> config_from_json(std::string_view text);

}  // namespace quillmere_net::config
