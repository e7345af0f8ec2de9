// Segmentation and coalescing for a TUN device opened with virtio-net headers
// (IFF_VNET_HDR and TUNSETOFFLOAD). The kernel then hands over TCP segments of up to 64 KiB with
// one header describing how to cut them (TSO) and may leave checksums for us to finish; in the
// other direction it takes runs of consecutive TCP segments of one flow as one large segment
// (like GRO). One read or write then moves dozens of packets. What leaves through the tunnel is
// unchanged: every packet the Segmenter yields is a complete IP packet no larger than the
// interface's MTU, with correct checksums. Pure functions over buffers; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::tun::offload {

// The virtio-net header in front of every packet read from or written to such a device, in the
// machine's byte order (the TUN default).
inline constexpr std::size_t header_size = 10;

struct Header {
    static constexpr std::uint8_t needs_checksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
    static constexpr std::uint8_t gso_none = 0, gso_tcpv4 = 1, gso_udp = 3, gso_tcpv6 = 4, gso_ecn = 0x80;

    std::uint8_t flags = 0;
    std::uint8_t gso_type = gso_none;
    std::uint16_t header_length = 0;    // IP and TCP headers of a large segment
    std::uint16_t segment_size = 0;     // payload bytes per segment (the MSS)
    std::uint16_t checksum_start = 0;   // where the partial checksum's range starts
    std::uint16_t checksum_offset = 0;  // where its result goes, counted from checksum_start

    static Header read(std::span<const std::uint8_t> bytes);  // bytes.size() >= header_size
    void write(std::span<std::uint8_t> bytes) const;
};

// Cuts what one read returned (header and packet) into plain IP packets, one per next() call.
class Segmenter {
public:
    // Takes the read's bytes (they must stay valid until the last next()). False when the
    // header is malformed or asks for something this code does not do; nothing is yielded then.
    bool start(std::span<const std::uint8_t> read);
    // Writes the next packet into `out` and returns its size; 0 when none is left (or `out` is
    // too small for it, which drops the rest).
    std::size_t next(std::span<std::uint8_t> out);
    bool pending() const { return !done_; }

private:
    std::span<const std::uint8_t> packet_;
    Header header_;
    std::size_t transport_ = 0;  // offset of the TCP header (single packets: of the checksum range)
    std::size_t headers_ = 0;    // IP and TCP headers of a large segment
    std::size_t offset_ = 0;     // payload bytes already yielded
    std::size_t index_ = 0;      // segments already yielded
    bool single_ = false;
    bool done_ = true;
};

// Groups the packets of one batch for writing: each unit is one write, a virtio-net header
// followed by one packet or by several consecutive TCP segments of one flow merged into one.
// Packets of one flow keep their order; merged segments were checked (IP header and TCP
// checksums) first, so the kernel may trust the merged checksum.
class Coalescer {
public:
    struct Unit {
        std::span<const std::uint8_t> prefix;          // header, then IP and TCP headers
        std::vector<std::span<const std::uint8_t>> rest;  // payloads (or the whole packet)
    };

    // Groups `packets` (which must stay valid while the units are used) into units; the
    // returned units stay valid until the next call.
    std::span<const Unit> coalesce(std::span<const std::span<const std::uint8_t>> packets);

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    struct Group {
        std::size_t first = 0, last = 0, count = 0;
        std::size_t transport = 0, headers = 0;  // TCP header offset; IP and TCP header bytes
        std::size_t segment_size = 0, payload = 0;
        std::uint32_t next_seq = 0;
        bool open = false;  // a later segment of the flow may still join
    };
    bool joins(const Group& group, std::span<const std::uint8_t> packet) const;

    std::span<const std::span<const std::uint8_t>> packets_;
    std::vector<Group> groups_;
    std::vector<std::size_t> next_;  // the next member of a packet's group, or none
    std::vector<Unit> units_;        // kept with their capacity between calls
    std::vector<std::uint8_t> prefixes_;
};

}  // namespace qm::tun::offload
