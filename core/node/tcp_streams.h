// The node's streams on our own TCP stack: the engine's StreamStack backed by stream::Streams,
// bound to the node's overlay IPv4 address. Used under the node's lock only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/config/node_config.h"
#include "core/node/stream_stack.h"

namespace quillmere_net::node {

// `seed` picks the stack's initial sequence numbers and the first local port; the engine takes
// it from the secure random source.
std::unique_ptr<StreamStack> make_tcp_streams(const std::array<std::uint8_t, 4>& address,
                                              const config::StreamConfig& config,
                                              std::chrono::steady_clock::time_point now, std::uint64_t seed);

}  // namespace quillmere_net::node
