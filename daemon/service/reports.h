// The daemon's log reports after each turn of the node: path sentences from the engine's
// events, the owner's answers devices passed on (kept in "service.json"), and knocks.
// Service loop's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/daemon_config/daemon_config.h"
#include "daemon/memory/path_log.h"
#include "core/node/events.h"

namespace quillmered::service {

using quillmere_net::service::Answer;

// Says the path log's sentence for each event, oldest first; returns the passed-on answers.
std::vector<Answer> log_paths(const std::vector<quillmere_net::node::Event>& events,
                              const std::vector<quillmere_net::daemon::PeerEntry>& peers,
                              quillmere_net::daemon::PathLog& log);
// Merges the answers into `known` and saves it when it changed; true when it changed.
bool keep_heard(const std::vector<Answer>& answers, std::optional<Answer>& known, const std::string& service_path,
                std::uint64_t now);
void log_knocks(int count);

// Says when writing "status.json" starts failing (once, with why) and when it works again, so a
// full disk shows in the log without a line every turn.
class StatusWrites {
public:
    void after(const std::optional<std::string>& failure);
    bool failing() const { return failing_; }

private:
    bool failing_ = false;
};

}  // namespace quillmered::service
