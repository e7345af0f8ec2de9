// The service loop's hold on "knocks.json", kept in a file of its own: the knock reader's
// header and the engine's headers can't share one translation unit. Service loop's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/daemon_config/daemon_config.h"
#include "daemon/node/running_node.h"

namespace quillmered::service {

class KnockTable {
public:
    KnockTable();
    ~KnockTable();
    void read(const std::string& path);
    int apply(quillmere_net::daemon::RunningNode& node, const std::vector<quillmere_net::daemon::PeerEntry>& peers,
              std::uint64_t now);
    void rebuilt();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmered::service
