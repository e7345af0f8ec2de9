// A TCP/IP stack on one IPv4 interface without a link layer (raw IP packets in and out): the
// interface's address and MTU, the socket table, packet dispatch and the clock-driven poll.
// Sans-I/O: packets go in through receive(), come out through take_outbound(), and `now` is
// always passed in. Several stacks may live in one process; each is used on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/tcp/socket.h"

namespace quillmere_net::tcp {

struct InterfaceConfig {
    std::uint32_t address = 0;   // IPv4, host order
    std::uint8_t prefix_length = 16;
    std::size_t mtu = 1200;
    std::uint64_t seed = 0;      // from a secure random source; picks initial sequence numbers
    // Room left before each outbound packet in its buffer, and after it, for the layer below to
    // add its header and trailer in place (see serialize_segment).
    std::size_t headroom = 0;
    std::size_t tailroom = 0;
    // Bytes of ring storage kept from sockets that went, for the next sockets (see RingStore).
    std::size_t ring_store = 0;
};

using SocketHandle = std::uint32_t;

class Stack {
public:
    explicit Stack(const InterfaceConfig& config);

    const InterfaceConfig& interface() const { return config_; }
    // Largest segment payload the interface carries (MTU less IPv4 and TCP headers).
    std::size_t mss() const { return config_.mtu - 40; }

    SocketHandle add_socket(const SocketConfig& config);
    void remove_socket(SocketHandle handle);
    // Null for a handle that was removed or never existed.
    Socket* socket(SocketHandle handle);
    const Socket* socket(SocketHandle handle) const;
    std::size_t socket_count() const;

    bool listen(SocketHandle handle, std::uint16_t port);
    bool connect(SocketHandle handle, Endpoint remote, std::uint16_t local_port, Instant now);

    // One IPv4 packet from the medium. Packets that are not TCP for our address are ignored.
    // `batch`: one of several taken together, with a poll() after the last (see flush_ack).
    void receive(std::span<const std::uint8_t> packet, Instant now, bool batch = false,
                 Checksums checksums = Checksums::checked);
    // Every connection to `address` whose retransmission is backed off tries again now (the
    // peer's tunnel was heard from after a silence; see Socket::peer_heard).
    void peer_heard(std::uint32_t address, Instant now);
    // Runs every socket's timers and output. With a `limit`, sockets stop sending new data once
    // that many packets wait to be taken; true when one stopped so (poll again, after taking
    // the packets, for the rest).
    bool poll(Instant now, std::size_t limit = 0);
    // What the last poll returned.
    bool cut_short() const { return cut_short_; }
    // Time until poll() has work; nullopt when nothing is scheduled.
    std::optional<Duration> poll_delay(Instant now) const;
    std::optional<Instant> poll_at() const;

    // Packets produced so far, oldest first; the queue is left empty. Each starts `headroom`
    // bytes into its buffer.
    std::vector<std::vector<std::uint8_t>> take_outbound();
    // Buffers of packets taken and sent, kept (up to a limit) for the packets to come; `used`
    // is left empty.
    void give_back(std::vector<std::vector<std::uint8_t>>& used);
    bool has_outbound() const { return !outbound_.empty(); }

    // Counters for tests and diagnostics.
    std::uint64_t dropped_packets() const { return dropped_; }
    std::uint64_t resets_sent() const { return resets_sent_; }
    // Ring storage kept for the next sockets, in bytes.
    std::size_t ring_store_held() const { return ring_store_->held(); }

private:
    class Sink;
    Seq next_iss();
    void send_reset_for(const Segment& seg);
    void emit(const Segment& seg);

    static std::uint64_t connection_key(Endpoint remote, std::uint16_t local_port);
    void index_connection(SocketHandle handle);
    void unindex(SocketHandle handle);

    InterfaceConfig config_;
    // Before the sockets, which give their storage back to it as they go; its own allocation,
    // so its address stays when the stack moves.
    std::unique_ptr<RingStore> ring_store_;
    std::vector<std::unique_ptr<Socket>> sockets_;
    // Arriving segments find their socket here instead of by a walk over all sockets.
    std::unordered_map<std::uint64_t, SocketHandle> connections_;           // remote + local port
    std::unordered_map<std::uint16_t, std::vector<SocketHandle>> listeners_;  // local port
    std::vector<SocketHandle> free_handles_;
    std::vector<std::vector<std::uint8_t>> outbound_;
    std::vector<std::vector<std::uint8_t>> spare_outbound_;
    bool cut_short_ = false;  // the last poll stopped a socket at its limit
    std::uint64_t rng_;
    std::uint64_t dropped_ = 0;
    std::uint64_t resets_sent_ = 0;
};

}  // namespace quillmere_net::tcp
