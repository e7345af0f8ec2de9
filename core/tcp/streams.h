// Reliable byte streams between nodes inside the tunnels: one TCP stack on the node's overlay
// IPv4 address, with stream ids for the host, listening ports with a fixed number of listening
// sockets each, a bounded queue of connections not yet accepted, and the wake-up events the host
// is called with (1 readable, 2 writable, 4 connected, 8 closed).
// Sans-I/O: packets in through ingest(packet, now), out of poll(now). No lock of its own: it
// belongs to the engine and is used under the node's lock only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/tcp/stack.h"

namespace quillmere_net::stream {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Instant = tcp::Instant;

struct StreamConfig {
    std::size_t buffer = 1048576;  // each socket's receive and send queue limit
    std::size_t backlog = 2;       // listening sockets per listening port
    std::chrono::microseconds keep_alive = std::chrono::seconds(5);
    std::chrono::microseconds timeout = std::chrono::seconds(30);
    // Room before and after each packet `poll` gives, in its buffer (see InterfaceConfig).
    std::size_t headroom = 0;
    std::size_t tailroom = 0;

    // The configured values brought into range: buffer 16384..16777216, backlog 1..32.
    static StreamConfig clamped(std::size_t buffer, std::size_t backlog);
};

namespace event {
inline constexpr std::uint32_t readable = 1;
inline constexpr std::uint32_t writable = 2;
inline constexpr std::uint32_t connected = 4;
inline constexpr std::uint32_t closed = 8;
}  // namespace event

enum class StreamError { WouldBlock = 0, Closed = 1, NotFound = 2 };
using IoResult = std::variant<std::size_t, StreamError>;

struct Wakeup {
    std::uint64_t id = 0;
    std::uint32_t mask = 0;
    bool operator==(const Wakeup&) const = default;
};

class Streams {
public:
    // Connections that finished their handshake but were not accepted yet, per port; beyond
    // this a new one is reset, so a peer cannot pile up connections the host never takes.
    static constexpr std::size_t max_pending = 32;

    // `address` is the node's overlay IPv4 address (host order); `seed` comes from a secure
    // random source and picks initial sequence numbers and the first local port.
    Streams(std::uint32_t address, const StreamConfig& config, Instant now, std::uint64_t seed);

    // A segment is taken at once, as one of a batch: what it owes the peer that cannot wait goes
    // out with the next poll, which the owner runs before the batch's turn ends (poll_at says so).
    void ingest(ByteView packet, Instant now, tcp::Checksums checksums = tcp::Checksums::checked);
    // Packets to send, each `headroom` bytes into its buffer (see StreamConfig). With a `limit`,
    // streams stop sending new data at about that many packets; `cut_short` then says that some
    // have more to send now, for another poll once these are sent.
    std::vector<Bytes> poll(Instant now, std::size_t limit = 0);
    bool cut_short() const { return stack_.cut_short(); }
    std::size_t headroom() const { return config_.headroom; }
    // The packets `poll` returned, once sent: their buffers serve the next ones. Leaves it empty.
    void recycle(std::vector<Bytes>& sent) { stack_.give_back(sent); }
    std::optional<Instant> poll_at(Instant now) const;

    bool listen(std::uint16_t port);
    void unlisten(std::uint16_t port);
    std::optional<std::pair<std::uint64_t, std::uint32_t>> accept(std::uint16_t port);
    std::optional<std::uint64_t> connect(std::uint32_t remote, std::uint16_t port);
    IoResult read(std::uint64_t id, std::span<std::uint8_t> buffer);
    IoResult write(std::uint64_t id, ByteView bytes);
    bool close(std::uint64_t id);
    bool abort(std::uint64_t id);
    void abort_remote(std::uint32_t address);
    // The tunnel heard from `address` after a silence: its streams waiting out a backed-off
    // retransmission send again at the next poll.
    void peer_heard(std::uint32_t address, Instant now) { stack_.peer_heard(address, now); }

    std::optional<std::uint32_t> remote(std::uint64_t id) const;
    std::optional<std::uint64_t> recv_queue(std::uint64_t id) const;
    std::optional<std::uint64_t> send_queue(std::uint64_t id) const;
    // Queued bytes not sent yet (the send queue less what is in flight).
    std::optional<std::uint64_t> unsent(std::uint64_t id) const;
    std::optional<const char*> state_name(std::uint64_t id) const;
    // The stream's local port (the listening port for incoming streams).
    std::optional<std::uint16_t> local_port(std::uint64_t id) const;
    std::uint64_t open_streams() const;

    // Taken and emptied by the engine turn.
    std::vector<Wakeup> take_wakeups();
    std::vector<std::uint16_t> take_ready_ports();

    const tcp::Stack& stack() const { return stack_; }

private:
    struct Entry {
        tcp::SocketHandle socket = 0;
        std::uint64_t last_recv = 0;
        std::uint64_t last_send = 0;
        std::uint32_t remote = 0;
        std::uint16_t port = 0;
        bool released = false;
        bool connected_sent = false;
        bool closed_sent = false;
    };

    tcp::SocketHandle new_socket();
    tcp::SocketHandle new_listener(std::uint16_t port);
    const Entry* find(std::uint64_t id) const;
    void add_entry(std::uint64_t id, const Entry& e);
    std::map<std::uint64_t, Entry>::iterator erase_entry(std::map<std::uint64_t, Entry>::iterator it);
    std::optional<std::uint16_t> allocate_port();

    StreamConfig config_;
    tcp::Stack stack_;
    std::vector<Wakeup> wakeups_;
    std::vector<std::uint16_t> ready_ports_;
    std::map<std::uint16_t, std::vector<tcp::SocketHandle>> listeners_;
    std::map<std::uint16_t, std::deque<std::uint64_t>> pending_;
    std::map<std::uint64_t, Entry> entries_;
    std::map<std::uint16_t, std::size_t> port_use_;  // entries per local port
    std::vector<tcp::SocketHandle> refused_;  // reset handshakes, removed once the reset left
    std::uint64_t next_id_ = 1;
    std::uint16_t next_port_;
    Instant last_now_;
};

}  // namespace quillmere_net::stream
