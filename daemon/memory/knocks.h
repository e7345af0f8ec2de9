// "knocks.json": the addresses devices left when they knocked through the relay service, and
// the daemon's knock state that gives each fresh knock of a configured peer to the node once.
// Candidate kinds and their words come from the path search. Main thread of the daemon.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon_config/daemon_config.h"
#include "daemon/node/running_node.h"
#include "core/paths/candidates.h"

namespace quillmere_net::daemon {

struct Knocked {
    std::vector<std::string> candidates;
    std::uint64_t sent = 0;
};

// The file as read: one entry per member name of "peers", later duplicates winning.
struct KnockFile {
    std::map<std::string, Knocked> peers;
    static std::optional<KnockFile> parse(std::string_view text);
};

class Knocks {
public:
    struct Knock {
        std::vector<json::SocketAddress> addresses;  // at most 16
        std::uint64_t sent = 0;
    };

    static constexpr std::size_t max_addresses = 16;

    // Reads the file (non-blocking, a regular file of at most 1 MiB) and replaces the table;
    // anything unreadable empties it.
    void read(const std::string& path);
    // Keeps the members whose name is a key and that hold an address that reads.
    void set(const KnockFile& file);
    // Gives fresh knocks (sent at most 60 s ahead of or 900 s before `now`, seconds since 1970)
    // of configured peers to the node, each "sent" time once; returns how many it gave.
    int apply(RunningNode& node, const std::vector<PeerEntry>& peers, std::uint64_t now);
    // After a new node was built: every fresh knock is given again.
    void rebuilt() { applied_.clear(); }

    const std::map<Key32, Knock>& table() const { return knocks_; }

private:
    std::map<Key32, Knock> knocks_;
    std::map<Key32, std::uint64_t> applied_;
};

}  // namespace quillmere_net::daemon
