// The node's UDP sockets: one IPv4 socket and one IPv6-only socket on the same port where
// possible, kept on the wanted port, rebound when the network changes. A thin adapter over
// POSIX sockets; used under the node's mutex (or by the daemon's own loop).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "core/paths/address.h"
#include "core/system/fd.h"
#include "core/system/huge_pages.h"

namespace quillmere_net::net {

using candidates::SocketAddr;

struct HostAddresses {
    std::vector<SocketAddr> addresses;
    bool ipv4_usable = false;
    bool ipv6_usable = false;
};

// One datagram to send: where to and the bytes (both must outlive the send).
struct Outgoing {
    const SocketAddr* to = nullptr;
    std::span<const std::uint8_t> bytes;
};

// One datagram a receive took: its sender and its bytes (inside the ReceiveBatch).
struct Received {
    SocketAddr from;
    std::span<const std::uint8_t> bytes;
};

// Buffers for taking several waiting datagrams off a socket with one system call. Allocated
// once and reused for every receive; used by one thread at a time.
class ReceiveBatch {
public:
    explicit ReceiveBatch(std::size_t slots = 32, std::size_t slot_size = 65535);

    // Takes up to `slots` waiting datagrams off the non-blocking socket `fd` (fewer with a byte
    // budget, below). Returns how many arrived, or -1 with errno set (EAGAIN when none was
    // waiting).
    int receive(int fd);
    // With a budget, while the kernel hands over joined runs a receive asks for only as many as
    // keep one call's bytes near it, so they are still in the cache when they are opened and
    // handed on one by one. 0 (the default): always all slots, for a caller that opens large
    // batches on other threads.
    void set_byte_budget(std::size_t bytes);
    // How many datagrams the next receive asks for.
    std::size_t asking() const { return asking_; }
    std::span<const std::uint8_t> datagram(std::size_t i) const;
    // When datagram i is several datagrams of one sender joined by the kernel: the size of each
    // (the last may be shorter); 0 for a single datagram.
    std::size_t segment_size(std::size_t i) const;
    const sockaddr* from(std::size_t i) const { return reinterpret_cast<const sockaddr*>(&from_[i]); }
    // Appends the first `n` slots' datagrams to `out` in order, joined runs cut apart; slots
    // with an unreadable sender are left out.
    void cut(int n, std::vector<Received>& out) const;

private:
    std::size_t slot_size_;
    std::size_t budget_ = 0;
    std::size_t asking_;
    // Left unfilled: the kernel writes each slot before it is read, and zeroing 2 MiB cost
    // every node that much work and page faults at creation. Large storage lies in huge pages
    // (the first receives into fresh slots faulted a page at a time, a few milliseconds of a
    // node's first transfer); small storage, or where none can be mapped, on the heap.
    std::unique_ptr<sys::HugeBlock> mapped_;
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t* storage_ = nullptr;
    std::vector<sockaddr_storage> from_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> headers_;
    static constexpr std::size_t control_size = 64;
    std::vector<char> controls_;
};

// Senders whose handshake messages (WireGuard initiations and responses) the kernel drops
// before they reach the node: IPv4 addresses, and IPv6 /64 prefixes (an address's first 8 bytes).
struct HandshakeBlock {
    std::vector<std::array<std::uint8_t, 4>> v4;
    std::vector<std::array<std::uint8_t, 8>> v6;
    bool empty() const { return v4.empty() && v6.empty(); }
};

class Sockets {
public:
    Sockets() = default;
    static std::optional<Sockets> bind(const SocketAddr& listen, std::error_code& error);

    std::error_code rebind(bool keep_current);
    bool off_wanted_port() const;
    bool reclaim_port();
    HostAddresses host_addresses() const;
    std::error_code send(const SocketAddr& destination, std::span<const std::uint8_t> bytes) const;
    // Sends the datagrams in order, several per system call. One that fails is dropped, as a
    // failed send() would be, and the rest still go; answers how many were sent.
    std::size_t send_many(std::span<const Outgoing> datagrams) const;
    std::vector<int> fds() const;
    // From now on (and after every rebind) the main sockets' kernel filter drops the handshake
    // messages of these senders, which then cost the node nothing at all; an empty block takes
    // the filter off. Where the kernel refuses a filter, the datagrams come as before.
    void block_handshakes(HandshakeBlock block);
    std::optional<SocketAddr> local_addr() const;
    std::uint16_t local_port() const;
    std::optional<std::uint16_t> ipv6_port() const;
    bool any() const { return bool(ipv4_) || bool(ipv6_); }
    int ipv4() const { return ipv4_.get(); }
    int ipv6() const { return ipv6_.get(); }
    const SocketAddr& listen() const { return listen_; }
    std::uint16_t wanted_port() const { return wanted_port_; }
    void close() {
        ipv4_.reset();
        ipv6_.reset();
    }

private:
    SocketAddr listen_;
    sys::Fd ipv4_;
    sys::Fd ipv6_;
    std::uint16_t wanted_port_ = 0;
    std::uint16_t bound_port_ = 0;
    // Cleared for good once the kernel refuses a segmented send on some path.
    mutable bool segmentation_ = true;
    HandshakeBlock block_;
    void apply_block() const;
};

// The port a socket is bound to; 0 when it cannot be read.
std::uint16_t port_of(int fd);
// The interface addresses that may be offered as candidates, each once.
std::vector<SocketAddr> interface_addresses();

}  // namespace quillmere_net::net
