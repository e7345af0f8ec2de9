// The narrow face of the node's user-space TCP streams as the engine sees it. A node without
// streams has none (the engine holds a null pointer and every stream operation answers
// "nothing"); the streams themselves plug in here. Used under the node's lock only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere_net::node {

class StreamStack {
public:
    virtual ~StreamStack() = default;
    // A TCP segment from a peer addressed to this node.
    virtual void ingest(std::span<const std::uint8_t> packet) = 0;
    // Packets the stack wants sent, and the listening ports with connections waiting.
    virtual void poll(std::chrono::steady_clock::time_point now,
                      std::vector<std::vector<std::uint8_t>>& packets,
                      std::vector<std::uint16_t>& incoming) = 0;
    // How long the stack may wait before it needs `poll` again, when it needs it at all.
    virtual std::optional<std::chrono::nanoseconds> poll_delay(
        std::chrono::steady_clock::time_point now) = 0;
    virtual void abort_remote(const std::array<std::uint8_t, 4>& remote) = 0;
    // Any stream the host has not yet released.
    virtual bool in_use() const = 0;
    // Any stream that is not closed.
    virtual bool any_open() const = 0;
};

}  // namespace quillmere_net::node
