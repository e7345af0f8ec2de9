// The network service: builds the node from the service folder, brings up the tunnel
// interface and turns until the stop flag is raised, with a housekeeping tick every 2 seconds
// that follows the folder's files and writes "status.json". Runs on the main thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "core/keys/node_key.h"
#include "daemon/service/names.h"

namespace quillmered::service {

// Raised by SIGTERM and SIGINT; the loop reads it at the head of every turn.
extern std::atomic<bool> STOP;
// The signal that raised it (0 while none has).
extern std::atomic<int> STOP_SIGNAL;

namespace stop_on_signals {
// Raises the stop flag; a second signal before the loop stopped ends the process at once.
void on_signal(int signal);
void install();
}  // namespace stop_on_signals

void serve(const std::string& dir, quillmere_net::keys::NodeKey key, std::optional<names::Names> names);

}  // namespace quillmered::service
