// quillmered's configuration, "peers.json": the node's key and port, its part in the lighthouse
// election, its dealings with the relay service and the router, and the configured peers; its
// reader with the checks beyond the JSON form, its writer, and the rules that turn the relay
// fields into the configuration the daemon acts on. Pure values and functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/daemon_config/service_answer.h"

namespace quillmere_net::daemon {

struct PeerEntry {
    std::string name;
    std::string public_key;  // as written; 64 hex digits once parsed
    bool lighthouse = false;
    std::optional<std::string> endpoint;
    bool offsite = false;
    std::vector<std::string> allow;
    std::optional<std::uint64_t> expires_at;
    bool helper = false;
    std::optional<std::vector<std::string>> reach;
    bool own = false;

    friend bool operator==(const PeerEntry&, const PeerEntry&) = default;
};

inline constexpr std::uint16_t default_listen_port = 47200;

// "auto", the role of a configuration that names none.
std::string default_role();

struct DaemonConfig {
    std::optional<std::string> private_key;
    std::uint16_t listen_port = default_listen_port;
    bool lighthouse = false;
    std::uint32_t score = 0;
    bool capable = false;
    std::string role = default_role();
    std::vector<std::string> advertise;
    bool relay_allowed = false;
    std::optional<service::Answer> service;
    std::optional<std::uint64_t> service_off_here;
    bool home_only = false;
    bool stun = false;
    std::optional<std::string> relay_url;
    bool map_port = false;
    std::optional<std::string> router;
    std::vector<PeerEntry> peers;

    friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

// A configuration, or the text of the first check that refused it.
struct ConfigResult {
    std::optional<DaemonConfig> config;
    std::string error;
    std::error_code io_error;  // set when the file itself could not be read
    bool ok() const { return config.has_value(); }
};

// Reads "peers.json": the JSON form (object or array of values; unknown keys skipped, a key given
// twice refused), then the private key, and each peer's key, rules, reach keys and endpoint.
ConfigResult parse(std::string_view text);

// Reads "peers.json", which other programs write: non-blocking, a regular file of at most 4 MiB,
// then `parse`.
ConfigResult read_config_file(const std::string& path);

// The pretty text the command-line edits store.
std::string write(const DaemonConfig& config);

// The newer of `answer` and the configuration's own answer, or the one that exists.
std::optional<service::Answer> person(const DaemonConfig& config, const std::optional<service::Answer>& answer);

// The configuration the daemon runs with under `answer`: the effective "relay_allowed", and the
// owner's own non-helper devices reached through the relay once any answer exists.
DaemonConfig acting_on(const DaemonConfig& config, const std::optional<service::Answer>& answer);

// Whether this computer uses the relay service: the "relay_allowed" that `acting_on` gives.
bool uses_service(const DaemonConfig& config, const std::optional<service::Answer>& answer);

}  // namespace quillmere_net::daemon
