// The narrow face of the node's user-space TCP streams as the engine sees it. A node without
// streams has none (the engine holds a null pointer and every stream operation answers
// "nothing"); the streams themselves plug in here (see tcp_streams.h). Used under the node's
// lock only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere_net::node {

// Why a stream read or write moved nothing: nothing yet, the stream is finished, or no such
// stream (unknown, released, or no streams at all).
enum class StreamFailure { would_block = 0, closed = 1, not_found = 2 };
using StreamIo = std::variant<std::size_t, StreamFailure>;

class StreamStack {
public:
    virtual ~StreamStack() = default;
    // A TCP segment from a peer addressed to this node, taken at once; a `poll` follows before
    // the turn ends.
    virtual void ingest(std::span<const std::uint8_t> packet, std::chrono::steady_clock::time_point now) = 0;
    // Packets the stack wants sent, and the listening ports with connections waiting. With a
    // `limit` (0: none), streams stop sending new data at about that many packets; true when
    // some have more to send now, for another poll once these are sent.
    virtual bool poll(std::chrono::steady_clock::time_point now,
                      std::vector<std::vector<std::uint8_t>>& packets,
                      std::vector<std::uint16_t>& incoming, std::size_t limit) = 0;
    // The packets `poll` gave, once sent, for their buffers to be used again; left empty.
    virtual void recycle(std::vector<std::vector<std::uint8_t>>& sent) { sent.clear(); }
    // Bytes each packet `poll` gives lies into its buffer: room for the tunnel's header, so
    // the packet is sealed where it lies (the buffer also has room for the tunnel's trailer).
    virtual std::size_t headroom() const { return 0; }
    // How long the stack may wait before it needs `poll` again, when it needs it at all.
    virtual std::optional<std::chrono::nanoseconds> poll_delay(
        std::chrono::steady_clock::time_point now) = 0;
    virtual void abort_remote(const std::array<std::uint8_t, 4>& remote) = 0;
    // The tunnel heard from `remote` again after a silence: streams to it that wait out a
    // backed-off retransmission try at once.
    virtual void peer_heard(const std::array<std::uint8_t, 4>& remote, std::chrono::steady_clock::time_point now) = 0;
    // Any stream the host has not yet released.
    virtual bool in_use() const = 0;
    // Any stream that is not closed.
    virtual bool any_open() const = 0;

    // The host's side: ports to listen on, streams by id, and the wake-ups (id, mask) that
    // `poll` and `abort_remote` queued since they were last taken.
    virtual bool listen(std::uint16_t port) = 0;
    virtual void unlisten(std::uint16_t port) = 0;
    // (id, remote overlay address) of the oldest stream waiting on `port`.
    virtual std::optional<std::pair<std::uint64_t, std::array<std::uint8_t, 4>>> accept(std::uint16_t port) = 0;
    virtual std::optional<std::uint64_t> connect(const std::array<std::uint8_t, 4>& remote, std::uint16_t port) = 0;
    virtual StreamIo read(std::uint64_t id, std::span<std::uint8_t> buffer) = 0;
    virtual StreamIo write(std::uint64_t id, std::span<const std::uint8_t> bytes) = 0;
    virtual bool close(std::uint64_t id) = 0;
    virtual bool abort(std::uint64_t id) = 0;
    // The stream's remote overlay address.
    virtual std::optional<std::array<std::uint8_t, 4>> remote(std::uint64_t id) const = 0;
    virtual std::optional<std::uint64_t> recv_queue(std::uint64_t id) const = 0;
    virtual std::optional<std::uint64_t> send_queue(std::uint64_t id) const = 0;
    // Queued bytes not sent yet (in flight ones left out).
    virtual std::optional<std::uint64_t> unsent(std::uint64_t id) const = 0;
    virtual std::vector<std::pair<std::uint64_t, std::uint32_t>> take_wakeups() = 0;
};

}  // namespace quillmere_net::node
