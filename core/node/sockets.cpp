/*
 * Binds a node's UDP sockets, one per address family, and moves datagrams through them in batches.
 * A wildcard listen address gets an IPv4 and an IPv6 socket that share a port where the kernel
 * allows it; a specific address gets one socket of its family. Rebinding and reclaiming both build
 * a fresh set through bind(), move it over the current object, then restore the wanted port and
 * the handshake block, which a fresh set does not carry. For receiving, a batch is filled by
 * receive() and then split into single datagrams by cut(), whose results point into the batch's
 * storage and last only until the next receive.
 */
#include "core/node/sockets.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/paths/candidates.h"
#include "core/system/unix.h"
#include "platform/bytes/byte_order.h"

namespace quillmere_net::net {

namespace {

// Call it straight after the failing system call: a later call, such as the close() when a
// descriptor goes out of scope, may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// An IPv4 address occupies only the first 4 bytes of `ip`, so the test stops there and ignores the
// other bytes.
bool is_unspecified(const SocketAddr& a) {
    std::size_t n = a.v6 ? 16 : 4;
    return std::all_of(a.ip.begin(), a.ip.begin() + n, [](auto b) { return b == 0; });
}

// The descriptor is owned from the start, so both error returns close it. The socket is still
// blocking here; the callers switch the mode once binding has succeeded.
sys::Fd bind_v4(const SocketAddr& at, std::error_code& error) {
    sys::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = last_error();
        return {};
    }
    sockaddr_storage ss{};
    auto len = at.to_sockaddr(ss);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)) != 0) {
        error = last_error();
        return {};
    }
    error.clear();
    return fd;
}

// The socket must be IPv6-only: a dual-stack one would also claim the IPv4 side of the port and
// collide with the separate IPv4 socket.
sys::Fd bind_v6(const SocketAddr& at, std::error_code& error) {
    return sys::bind_v6_only(at.ip, at.port, at.scope, error);
}

bool make_nonblocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and
    // O_NONBLOCK is added to them.
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Runs of datagrams from one sender may arrive as one buffer with their size in a control
// message (UDP_GRO); the receive loop cuts them apart. Where the kernel lacks it, nothing changes.
void enable_coalescing(int fd) {
    int one = 1;
    (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
}

SocketAddr with_port(SocketAddr a, std::uint16_t port) {
    a.port = port;
    return a;
}

}  // namespace

// Asks the kernel instead of trusting the requested port, because a bind to port 0 gets its real
// number only from the kernel. A negative descriptor gives 0, so callers may ask about a socket
// that is not open.
std::uint16_t port_of(int fd) {
    if (fd < 0) return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    return a ? a->port : 0;
}

namespace {

// The socket filter that drops the handshake messages of the blocked senders of one family. It
// runs on each datagram with the UDP header at offset 0: a payload of at least 9 bytes whose
// first byte is 1 or 2 (an initiation or a response) from a listed sender is dropped (0),
// everything else taken whole.
std::vector<sock_filter> handshake_filter(const HandshakeBlock& block, bool v6) {
    std::vector<sock_filter> code;
    // Jump distances count from the instruction after the jump, so 0 means fall through. They are
    // stored in 8 bits and would be cut off silently above 255; the longest is 4 + tests, which
    // allows 250 IPv4 senders or 62 IPv6 ones.
    const auto jump = [](std::uint16_t op, std::uint32_t k, std::size_t yes, std::size_t no) {
        return sock_filter{op, static_cast<std::uint8_t>(yes), static_cast<std::uint8_t>(no), k};
    };
    constexpr std::uint16_t load_word = BPF_LD | BPF_W | BPF_ABS, equal = BPF_JMP | BPF_JEQ | BPF_K;
    // The filter's word loads turn network order into a host number, so the sender's bytes are
    // read big-endian to compare equal.
    const auto word = [](const std::uint8_t* b) {
        return qm::bytes::be32(b);
    };
    // Each sender's test ends with a jump to "drop" or on to the next; the last "next" is "take".
    // Jumps reach at most 255 instructions: the engine lists few enough senders for that.
    const std::size_t per_sender = v6 ? 4 : 1;
    const std::size_t senders = v6 ? block.v6.size() : block.v4.size();
    // Counts the instructions between the header checks and "drop". IPv4 loads the source address
    // once and then needs one compare per sender, so 3 senders make 4; IPv6 needs two loads and
    // two compares for each, so 3 make 12.
    const std::size_t tests = senders * per_sender + (v6 ? 0 : 1);
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0));
    // The length includes the 8-byte UDP header, so 9 means at least one payload byte. Without
    // this check the byte load at offset 8 would run past an empty datagram, and a load out of
    // range ends the filter with 0, which drops it.
    code.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 8 + 1, 0, 4 + tests));
    code.push_back(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 8));
    // A first byte of 1 skips the next compare and goes to the sender tests. Any other value must
    // equal 2 there, or it jumps over all tests and "drop" to "take".
    code.push_back(jump(equal, 1, 1, 0));
    code.push_back(jump(equal, 2, 0, tests + 1));
    // Here each test is `left` instructions from "drop" (left) and "take" (left + 1).
    if (!v6) {
        // SKF_NET_OFF makes the offset relative to the IP header, where byte 12 starts the IPv4
        // source address. The value stays in the accumulator for all the compares that follow.
        code.push_back(BPF_STMT(load_word, static_cast<std::uint32_t>(SKF_NET_OFF + 12)));
        for (std::size_t i = 0; i < senders; ++i) {
            // With 3 senders the matching jumps are 2, 1 and 0 long, and each lands on "drop",
            // which directly follows the last compare.
            const std::size_t left = senders - 1 - i;
            code.push_back(jump(equal, word(block.v4[i].data()), left, 0));
        }
        // The last sender's "no" falls through to "drop": point it at "take" instead.
        if (senders != 0) code.back().jf = 1;
    } else {
        for (std::size_t i = 0; i < senders; ++i) {
            // A match on both words jumps over the remaining senders' four instructions each: with
            // 3 senders the first one jumps 8, the last 0.
            const std::size_t left = (senders - 1 - i) * per_sender;
            code.push_back(BPF_STMT(load_word, static_cast<std::uint32_t>(SKF_NET_OFF + 8)));
            // A different first word skips the second load and compare, 2 instructions, and so
            // reaches the next sender. The accumulator is overwritten by each load, so every
            // sender has to load the first word again.
            code.push_back(jump(equal, word(block.v6[i].data()), 0, 2));
            code.push_back(BPF_STMT(load_word, static_cast<std::uint32_t>(SKF_NET_OFF + 12)));
            code.push_back(jump(equal, word(block.v6[i].data() + 4), left, 0));
        }
        if (senders != 0) {
            // For the last sender, "next" would be "drop" as well. Its first compare has the
            // second load, the second compare and "drop" ahead of it, so 3 reaches "take"; its
            // second compare has only "drop" to skip.
            code[code.size() - 3].jf = 3;
            code.back().jf = 1;
        }
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF));
    return code;
}

}  // namespace

// The block is kept as well as applied, since a filter belongs to one socket and has to be
// attached again to each socket that replaces it.
void Sockets::block_handshakes(HandshakeBlock block) {
    block_ = std::move(block);
    apply_block();
}

// Each family has its own program, because the source address sits at a different place in the two
// IP headers. Attaching replaces the socket's earlier filter, and a refusal is ignored, so
// blocking is best effort.
void Sockets::apply_block() const {
    for (const bool v6 : {false, true}) {
        const int fd = v6 ? ipv6_.get() : ipv4_.get();
        if (fd < 0) continue;
        if (v6 ? block_.v6.empty() : block_.v4.empty()) {
            (void)::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0);
            continue;
        }
        auto code = handshake_filter(block_, v6);
        const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
        (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
    }
}

// Returns nothing with `error` set when the main socket, the one for the family of `listen`,
// cannot be bound or made non-blocking. For a wildcard address the other family's socket is
// optional. Sockets opened before a failure are closed when `s` goes out of scope.
std::optional<Sockets> Sockets::bind(const SocketAddr& listen, std::error_code& error) {
    Sockets s;
    s.listen_ = listen;
    if (listen.v6 && !is_unspecified(listen)) {
        s.ipv6_ = bind_v6(listen, error);
        if (!s.ipv6_) return std::nullopt;
    } else if (listen.v6) {
        s.ipv6_ = bind_v6(with_port(SocketAddr::v6_of({}, 0), listen.port), error);
        if (!s.ipv6_) return std::nullopt;
        std::error_code ignored;
        // The port is read back from the IPv6 socket, so with a requested port of 0 IPv4 gets the
        // number the kernel just picked. Failure leaves the set with IPv6 alone.
        s.ipv4_ = bind_v4(SocketAddr::v4({0, 0, 0, 0}, port_of(s.ipv6_.get())), ignored);
    } else if (!is_unspecified(listen)) {
        s.ipv4_ = bind_v4(listen, error);
        if (!s.ipv4_) return std::nullopt;
    } else {
        s.ipv4_ = bind_v4(SocketAddr::v4({0, 0, 0, 0}, listen.port), error);
        if (!s.ipv4_) return std::nullopt;
        std::uint16_t port = port_of(s.ipv4_.get());
        std::error_code e6;
        // The port may be held only briefly, so "in use" is retried up to 40 times, 5 ms apart,
        // about 200 ms in total. Any other error ends the loop at once, since waiting would not
        // help.
        for (int attempt = 0; attempt < 40; ++attempt) {
            s.ipv6_ = bind_v6(SocketAddr::v6_of({}, port), e6);
            if (s.ipv6_ || e6 != std::errc::address_in_use) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // IPv6 on some other port is preferred to no IPv6. The two families then differ in port,
        // which off_wanted_port() reports if a port was wanted.
        if (!s.ipv6_) s.ipv6_ = bind_v6(SocketAddr::v6_of({}, 0), e6);
    }
    for (sys::Fd* fd : {&s.ipv4_, &s.ipv6_}) {
        if (!*fd) continue;
        if (!make_nonblocking(fd->get())) {
            error = last_error();
            return std::nullopt;
        }
    }
    for (sys::Fd* fd : {&s.ipv4_, &s.ipv6_})
        if (*fd) {
            sys::set_buffers(fd->get());
            enable_coalescing(fd->get());
        }
    s.wanted_port_ = listen.port;
    // IPv4's port stands for the pair when both sockets exist, even if IPv6 ended up on another
    // one.
    s.bound_port_ = s.ipv4_ ? port_of(s.ipv4_.get()) : port_of(s.ipv6_.get());
    error.clear();
    return s;
}

// Closes the current sockets first, since they would otherwise hold the very ports to be bound
// again. If every attempt fails the object is left with no sockets and the last error is returned.
// The call can block for a while, as each busy port is retried.
std::error_code Sockets::rebind(bool keep_current) {
    close();
    std::vector<std::uint16_t> ports;
    // Leaves out 0 and repeats, so a port is not waited for twice. With bound 40001 and wanted
    // 40000, keeping the current port gives the order 40001, 40000, and then 0 for whatever the
    // kernel offers.
    auto push = [&](std::uint16_t p) {
        if (p != 0 && std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    };
    if (keep_current) {
        push(bound_port_);
        push(wanted_port_);
    } else {
        push(wanted_port_);
        push(bound_port_);
    }
    ports.push_back(0);
    std::error_code last;
    for (auto port : ports) {
        for (int attempt = 0; attempt < 40; ++attempt) {
            auto fresh = bind(with_port(listen_, port), last);
            if (fresh) {
                // bind() records the port it was given as the wanted one and starts with an empty
                // block. Both are saved before the assignment overwrites them; otherwise a
                // fallback port would become the wanted port and the filters would be lost.
                std::uint16_t wanted = wanted_port_;
                HandshakeBlock block = std::move(block_);
                *this = std::move(*fresh);
                wanted_port_ = wanted;
                // A bind to port 0 leaves 0 in `listen_`, so the port actually obtained is stored.
                listen_.port = bound_port_;
                block_handshakes(std::move(block));
                return {};
            }
            if (port == 0 || last != std::errc::address_in_use) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return last;
}

// A wanted port of 0 means no preference, so nothing can be off it. Having no sockets at all
// counts as off, but one missing family does not: only open sockets are compared, and an
// unreadable port counts as different.
bool Sockets::off_wanted_port() const {
    if (wanted_port_ == 0) return false;
    if (!any()) return true;
    for (const sys::Fd* fd : {&ipv4_, &ipv6_}) {
        if (!*fd) continue;
        auto p = port_of(fd->get());
        if (p == 0 || p != wanted_port_) return true;
    }
    return false;
}

// Returns true only when sockets were replaced; false means either nothing to do or no success,
// and the current sockets stay in use in both cases.
bool Sockets::reclaim_port() {
    if (!off_wanted_port()) return false;
    std::error_code error;
    // IPv4 already holds the wanted port, so the stray one is IPv6. Only that socket is replaced:
    // binding a whole new set would collide with our own IPv4 socket.
    if (ipv4_ && port_of(ipv4_.get()) == wanted_port_) {
        auto fresh = bind_v6(SocketAddr::v6_of({}, wanted_port_), error);
        if (!fresh || !make_nonblocking(fresh.get())) return false;
        sys::set_buffers(fresh.get());
        enable_coalescing(fresh.get());
        ipv6_ = std::move(fresh);
        bound_port_ = wanted_port_;
        // The new IPv6 socket has no filter yet.
        apply_block();
        return true;
    }
    // The new set is bound while the old one is still open, so a failure costs no connectivity.
    // IPv6 may still land on another port here; a later call then takes the branch above.
    auto fresh = bind(with_port(listen_, wanted_port_), error);
    if (!fresh) return false;
    std::uint16_t got = fresh->ipv4_ ? port_of(fresh->ipv4_.get()) : port_of(fresh->ipv6_.get());
    if (got != wanted_port_) return false;
    std::uint16_t wanted = wanted_port_;
    HandshakeBlock block = std::move(block_);
    *this = std::move(*fresh);
    wanted_port_ = wanted;
    block_handshakes(std::move(block));
    return true;
}

HostAddresses Sockets::host_addresses() const {
    HostAddresses out;
    // A specific listen address is reported as it stands, without looking at the interfaces, and
    // only the family that was bound is usable.
    if (!is_unspecified(listen_)) {
        if (auto a = local_addr()) {
            if (ipv4_) out.addresses.push_back(SocketAddr::v4(listen_.ip4(), port_of(ipv4_.get())));
            if (ipv6_) out.addresses.push_back(SocketAddr::v6_of(listen_.ip, port_of(ipv6_.get()), listen_.scope));
        }
        out.ipv4_usable = bool(ipv4_);
        out.ipv6_usable = bool(ipv6_);
        return out;
    }
    auto list = interface_addresses();
    bool saw4 = false, saw6 = false;
    std::uint16_t p4 = port_of(ipv4_.get()), p6 = port_of(ipv6_.get());
    for (const auto& a : list) {
        if (!a.v6) {
            saw4 = true;
            if (ipv4_) out.addresses.push_back(SocketAddr::v4(a.ip4(), p4));
        } else {
            saw6 = true;
            if (ipv6_) out.addresses.push_back(SocketAddr::v6_of(a.ip, p6));
        }
    }
    out.ipv6_usable = bool(ipv6_);
    // IPv4 is called unusable despite an open socket only when there is an IPv6 socket and the
    // interfaces show IPv6 addresses but no IPv4 one. An empty interface list proves nothing, so
    // IPv4 stays usable then.
    out.ipv4_usable = bool(ipv4_) && (!ipv6_ || saw4 || !saw6);
    return out;
}

// The destination's family picks the socket, and a family without one fails before any system
// call. The socket is non-blocking, so a full send buffer comes back as an error instead of a
// wait.
std::error_code Sockets::send(const SocketAddr& destination, std::span<const std::uint8_t> bytes) const {
    int fd = destination.v6 ? ipv6_.get() : ipv4_.get();
    if (fd < 0) return std::make_error_code(std::errc::address_family_not_supported);
    sockaddr_storage ss{};
    auto len = destination.to_sockaddr(ss);
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)) < 0)
        return last_error();
    return {};
}

namespace {

// Datagrams i, i+1, ... that may leave as one segmented send: one destination, one size (the
// last may be shorter), at most 64 of them and 64000 bytes.
std::size_t segment_run(std::span<const Outgoing> d, std::size_t i) {
    // Sizes 1200, 1200, 700, 1200 give a run of 3: the shorter 700 may only be the last segment,
    // so it ends the run. With equal 1200-byte datagrams the byte limit stops at 53 (63600 bytes),
    // before the count limit of 64.
    constexpr std::size_t max_run = 64, max_bytes = 64000;
    const std::size_t size = d[i].bytes.size();
    std::size_t n = 1, bytes = size;
    while (i + n < d.size() && n < max_run && *d[i + n].to == *d[i].to && d[i + n].bytes.size() <= size &&
           bytes + d[i + n].bytes.size() <= max_bytes && !d[i + n].bytes.empty()) {
        bytes += d[i + n].bytes.size();
        ++n;
        if (d[i + n - 1].bytes.size() < size) break;
    }
    // An empty datagram cannot serve as a segment size, so it goes alone.
    return size == 0 ? 1 : n;
}

// Errors with which the kernel refuses a segmented send it cannot do on this path.
bool segmentation_refused(int error) {
    return error == EINVAL || error == EIO || error == EOPNOTSUPP || error == ENOPROTOOPT || error == EMSGSIZE;
}

}  // namespace

// The result counts datagrams the kernel accepted, not messages or deliveries. Datagrams for a
// family without a socket are skipped and not counted.
std::size_t Sockets::send_many(std::span<const Outgoing> datagrams) const {
    // Runs of same-sized datagrams to one destination go as one message the kernel cuts
    // (UDP_SEGMENT): one trip through the stack instead of one per datagram. The datagrams on
    // the wire are the same.
    constexpr std::size_t chunk = 64;
    std::array<sockaddr_storage, chunk> to;
    // Each datagram takes one entry, so a batch holds up to 256 of them in at most 64 messages. A
    // run has at most 64, so the first always fits and each pass of the outer loop makes progress.
    std::array<iovec, chunk * 4> iov;
    std::array<mmsghdr, chunk> headers;
    std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, chunk> controls;
    std::array<std::size_t, chunk> first, count;
    std::size_t sent = 0;
    std::size_t i = 0;
    while (i < datagrams.size()) {
        // A run of datagrams of one family goes through that family's socket.
        const bool v6 = datagrams[i].to->v6;
        const int fd = v6 ? ipv6_.get() : ipv4_.get();
        std::size_t n = 0, used_iov = 0, j = i;
        while (j < datagrams.size() && n < chunk && datagrams[j].to->v6 == v6) {
            std::size_t run = segmentation_ ? segment_run(datagrams, j) : 1;
            // The run that no longer fits is left whole for the next batch.
            if (used_iov + run > iov.size()) break;
            const Outgoing& d = datagrams[j];
            to[n] = sockaddr_storage{};
            const auto len = d.to->to_sockaddr(to[n]);
            for (std::size_t k = 0; k < run; ++k) {
                const auto& bytes = datagrams[j + k].bytes;
                // iovec has no const form; sending only reads the bytes.
                iov[used_iov + k] = iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
            }
            headers[n] = mmsghdr{};
            headers[n].msg_hdr.msg_name = &to[n];
            headers[n].msg_hdr.msg_namelen = static_cast<socklen_t>(len);
            headers[n].msg_hdr.msg_iov = &iov[used_iov];
            headers[n].msg_hdr.msg_iovlen = run;
            // The segment size is the first datagram's, and the kernel cuts the joined bytes at
            // each multiple of it. A single datagram carries no control message and goes as a
            // plain send.
            if (run > 1) {
                headers[n].msg_hdr.msg_control = controls[n].data();
                headers[n].msg_hdr.msg_controllen = controls[n].size();
                cmsghdr* c = CMSG_FIRSTHDR(&headers[n].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(d.bytes.size());
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            // Remembers which datagrams a message stands for, so that a result given in messages
            // can be turned back into datagrams.
            first[n] = j;
            count[n] = run;
            used_iov += run;
            j += run;
            ++n;
        }
        if (fd < 0) {
            i = j;
            continue;
        }
        std::size_t done = 0;
        while (done < n) {
            // May send only part of the batch, so the loop goes on from the first message not yet
            // taken. An error is returned only when the message at `done` itself fails; after
            // earlier successes it shows up on the next call.
            const int rc = ::sendmmsg(fd, headers.data() + done, static_cast<unsigned>(n - done), 0);
            if (rc > 0) {
                for (int k = 0; k < rc; ++k) sent += count[done + static_cast<std::size_t>(k)];
                done += static_cast<std::size_t>(rc);
            } else if (rc < 0 && errno == EINTR) {
                continue;
            } else {
                // The message at `done` failed. A segmented one the path cannot take goes
                // again datagram by datagram (and no more are segmented); otherwise it is
                // dropped alone and the rest go on.
                if (count[done] > 1 && rc < 0 && segmentation_refused(errno)) {
                    // Affects runs built from now on. Messages already prepared in this batch
                    // still go out segmented, and each falls back in the same way if refused.
                    segmentation_ = false;
                    for (std::size_t k = 0; k < count[done]; ++k)
                        if (!send(*datagrams[first[done] + k].to, datagrams[first[done] + k].bytes)) ++sent;
                }
                ++done;
            }
        }
        i = j;
    }
    return sent;
}

ReceiveBatch::ReceiveBatch(std::size_t slots, std::size_t slot_size)
    : slot_size_(slot_size),
      asking_(slots),
      from_(slots),
      iov_(slots),
      headers_(slots),
      controls_(slots * control_size) {
    // The slots lie side by side in one block, slot i starting at i * slot_size. Failing to map a
    // large block is not an error, as the heap takes over.
    const std::size_t bytes = slots * slot_size;
    if (bytes >= sys::huge_page_size / 2) mapped_ = sys::HugeBlock::map(bytes);
    if (mapped_) {
        storage_ = mapped_->data();
    } else {
        heap_.reset(new std::uint8_t[bytes]);
        storage_ = heap_.get();
    }
}

int ReceiveBatch::receive(int fd) {
    // The kernel overwrites the name and control lengths with what it actually wrote, so they are
    // reset before each call; otherwise a short value would limit the next receive. All slots are
    // prepared, though the call may ask for fewer.
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        iov_[i] = iovec{storage_ + i * slot_size_, slot_size_};
        headers_[i] = mmsghdr{};
        headers_[i].msg_hdr.msg_name = &from_[i];
        headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        headers_[i].msg_hdr.msg_iov = &iov_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
        headers_[i].msg_hdr.msg_control = controls_.data() + i * control_size;
        headers_[i].msg_hdr.msg_controllen = control_size;
    }
    const int n = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(asking_), MSG_DONTWAIT, nullptr);
    if (n > 0 && budget_ != 0) {
        // Starts at 1 so that a batch of empty datagrams does not divide by zero. With a budget of
        // 128000 and a largest buffer of 32000 the next call asks for 4; smaller arrivals raise
        // the number again, up to all slots.
        std::size_t largest = 1;
        for (int i = 0; i < n; ++i) largest = std::max<std::size_t>(largest, headers_[i].msg_len);
        asking_ = std::clamp<std::size_t>(budget_ / largest, 1, headers_.size());
    }
    return n;
}

// A budget of 262144 with slots of 65535 bytes asks for 4 at first. At least one slot is asked for
// even when the budget is smaller than a slot, so a non-zero budget needs a batch with at least
// one slot and a non-zero slot size.
void ReceiveBatch::set_byte_budget(std::size_t bytes) {
    budget_ = bytes;
    // Until a receive shows how large the datagrams come, as if each filled its slot: a first
    // receive that finds a whole window waiting takes a budget's worth of it, not every slot's.
    asking_ = budget_ == 0 ? headers_.size() : std::clamp<std::size_t>(budget_ / slot_size_, 1, headers_.size());
}

// `i` must be below the count the last receive returned. The view points into the slot, and the
// next receive overwrites it.
std::span<const std::uint8_t> ReceiveBatch::datagram(std::size_t i) const {
    return {storage_ + i * slot_size_, headers_[i].msg_len};
}

std::size_t ReceiveBatch::segment_size(std::size_t i) const {
    // The CMSG macros want a non-const header, but the walk only reads it.
    auto& header = const_cast<msghdr&>(headers_[i].msg_hdr);
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            // The kernel passes the size as an int, copied out because the control data need not
            // be aligned for one.
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

// A count of 0 or -1 appends nothing, so the result of receive() can be passed on unchecked. The
// entries borrow the batch's storage and must be used before the next receive.
void ReceiveBatch::cut(int n, std::vector<Received>& out) const {
    for (int i = 0; i < n; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        auto from = SocketAddr::from_sockaddr(this->from(slot));
        if (!from) continue;
        const auto bytes = datagram(slot);
        const std::size_t segment = segment_size(slot);
        if (segment == 0) {
            out.push_back({*from, bytes});
            continue;
        }
        // 3000 bytes with a segment of 1200 become 1200, 1200 and 600; the minimum keeps the last
        // piece inside the buffer.
        for (std::size_t at = 0; at < bytes.size(); at += segment)
            out.push_back({*from, bytes.subspan(at, std::min(segment, bytes.size() - at))});
    }
}

std::vector<int> Sockets::fds() const {
    std::vector<int> out;
    if (ipv4_) out.push_back(ipv4_.get());
    if (ipv6_) out.push_back(ipv6_.get());
    return out;
}

// IPv4 is preferred when both sockets are open, so a differing IPv6 port has to be asked for
// through ipv6_port().
std::optional<SocketAddr> Sockets::local_addr() const {
    int fd = ipv4_ ? ipv4_.get() : ipv6_.get();
    if (fd < 0) return std::nullopt;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

std::uint16_t Sockets::local_port() const {
    auto a = local_addr();
    return a ? a->port : 0;
}

// Nothing means there is no IPv6 socket; a value of 0 means there is one but its port could not be
// read.
std::optional<std::uint16_t> Sockets::ipv6_port() const {
    if (!ipv6_) return std::nullopt;
    return port_of(ipv6_.get());
}

// No port is filled in here; host_addresses() combines each address with the port of its family's
// socket. The order is the system's, and the first of several equal addresses is kept.
std::vector<SocketAddr> interface_addresses() {
    std::vector<SocketAddr> out;
    for (const auto& a : sys::interface_addresses()) {
        SocketAddr s;
        s.v6 = a.v6;
        s.ip = a.bytes;
        if (!candidates::usable_local(s)) continue;
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    return out;
}

}  // namespace quillmere_net::net
