// The daemon's records as read from its service folder: the configuration ("peers.json") with
// its peers, the remembered relay-service answer, remembered paths and knocks. Readers decide
// only the shape of a record; what its values mean is checked by their users.
// Pure values and functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"

namespace quillmere_net::config {

// The owner's answer about the hosted relay service.
struct Answer {
    bool allowed = false;
    std::uint64_t at = 0;
};

struct PeerEntry {
    std::string name;
    std::string public_key;
    bool lighthouse = false;
    std::optional<std::string> endpoint;
    bool offsite = false;
    std::vector<std::string> allow;
    std::optional<std::uint64_t> expires_at;
    bool helper = false;
    std::optional<std::vector<std::string>> reach;
    bool own = false;
};

struct DaemonConfig {
    std::optional<std::string> private_key;
    std::uint16_t listen_port = 47200;
    bool lighthouse = false;
    std::uint32_t score = 0;
    bool capable = false;
    std::string role = "auto";
    std::vector<std::string> advertise;
    bool relay_allowed = false;
    std::optional<Answer> service;
    std::optional<std::uint64_t> service_off_here;
    bool home_only = false;
    bool stun = false;
    std::optional<std::string> relay_url;
    bool map_port = false;
    std::optional<std::string> router;
    std::vector<PeerEntry> peers;
};

struct Remembered {
    std::string addr;  // a socket address
    std::uint64_t seen = 0;
};

struct ServiceMemory {
    std::optional<Answer> learned;
};

struct Knocked {
    std::vector<std::string> candidates;
    std::uint64_t sent = 0;
};

struct KnockFile {
    std::map<std::string, Knocked> peers;
};

json::Read<DaemonConfig> read_daemon_config(std::string_view text);
json::Read<std::map<std::string, Remembered>> read_remembered_paths(std::string_view text);
json::Read<ServiceMemory> read_service_memory(std::string_view text);
json::Read<KnockFile> read_knock_file(std::string_view text);

}  // namespace quillmere_net::config
