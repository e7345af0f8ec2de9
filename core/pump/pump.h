// One exchange between the tunnel interface and the node, run by the service loop each turn:
// packets the host sent go to the engine, the node waits and processes, and the packets peers
// sent to this host's overlay addresses go back to the interface. Service loop's thread.
#pragma once

#include <chrono>
#include <system_error>

#include "core/daemon_node/running_node.h"
#include "core/tunnel/device.h"

namespace quillmere_net::daemon {

inline constexpr std::size_t pump_read_limit = 256;

// The first read, poll or write error ends the step and is returned.
std::error_code pump(RunningNode& node, tunnel::Device& tun, std::chrono::milliseconds timeout);

}  // namespace quillmere_net::daemon
