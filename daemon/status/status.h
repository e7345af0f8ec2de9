// "status.json": quillmered's report of its state in the service folder, built from the running
// node and the configuration it acts on, written whole through "status.json.new" and a rename,
// and read back by the command line and the next start. Main thread of the daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon_config/daemon_config.h"
#include "daemon/node/running_node.h"
#include "daemon/status/router_status.h"

namespace quillmere_net::daemon {

struct PeerStatus {
    std::string public_key;  // as configured
    std::string name;
    std::string overlay_ip6;
    std::string path;        // "none", "direct" or "relay"
    std::string via;         // "device" or "service" for a relayed path
    std::string via_device;  // the relaying device's key
    std::string why;         // the unreachable reason while marked
    std::optional<Health> health;
    bool lighthouse = false;
    friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

struct Status {
    std::string host_build;
    std::string public_key;
    std::uint16_t listen_port = 0;
    std::string overlay_ip;
    std::string overlay_ip6;
    std::string interface;
    bool lighthouse = false;
    std::vector<std::string> candidates;
    std::optional<service::Answer> service;
    bool service_used = false;
    bool service_off_here = false;
    std::optional<RouterStatus> router;
    std::vector<PeerStatus> peers;
    friend bool operator==(const Status&, const Status&) = default;

    // The pretty text, members in record order, empty ones left out as the file leaves them.
    std::string text() const;
    // Reads the file's text: only "peers" is required, a key given twice is refused.
    struct Parsed;
    static Parsed parse(std::string_view text);
};

struct Status::Parsed {
    std::optional<Status> status;
    std::string error;
};

// The build identifier fixed when the system was built.
std::string_view host_build();

// The record for the running node under the effective configuration; "router" left absent.
Status status(const RunningNode& node, const DaemonConfig& config, const std::string& interface);

// The listening port of the previous run, from the "status.json" it left in `folder` (read
// non-blocking, a regular file of at most 4 MiB); nothing when there is none that reads.
std::optional<std::uint16_t> previous_listen_port(const std::string& folder);

// Writes "status.json.new" in `folder` (created exclusively after removing a stale one,
// readable by all) and renames it over "status.json". Nothing on success; on any failure why
// (a full disk, say), the old file kept.
std::optional<std::string> write_status(const std::string& folder, const Status& status);

}  // namespace quillmere_net::daemon
