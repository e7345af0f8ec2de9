// One exchange between the tunnel interface and the node, run by the service loop each turn:
// packets the host sent go to the engine, the node waits and processes, and the packets peers
// sent to this host's overlay addresses go back to the interface. Service loop's thread.
#pragma once

#include <chrono>
#include <system_error>

#include "daemon/node/running_node.h"
#include "daemon/pump/tun_writer.h"
#include "daemon/tunnel/device.h"

namespace quillmere_net::daemon {

inline constexpr std::size_t pump_read_limit = 256;
// Fewer packets for the interface than this, with the writer idle, are written in place: a
// hand-over would cost a quiet link's packets a wake of the writer's thread.
inline constexpr std::size_t pump_write_here_below = 16;

// The first read, poll or write error ends the step and is returned. With a `writer`, the
// packets for the interface are handed to it instead of written here, and its buffers and
// error come back at the step after (the writer must write to `tun`).
std::error_code pump(RunningNode& node, tunnel::Device& tun, std::chrono::milliseconds timeout,
                     TunWriter* writer = nullptr);

}  // namespace quillmere_net::daemon
