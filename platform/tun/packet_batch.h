// A reusable set of packet buffers filled by one wake-up of a packet device. Each slot keeps
// room before and after the packet so a tunnel can add its header and trailer in place
// without copying. Allocated once; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::tun {

class PacketBatch {
public:
    // `headroom` bytes are kept free before each packet and `tailroom` after its largest size.
    explicit PacketBatch(std::size_t max_packets = 32, std::size_t packet_capacity = 65535,
                         std::size_t headroom = 0, std::size_t tailroom = 0);

    std::size_t capacity() const { return max_packets_; }
    std::size_t packet_capacity() const { return packet_capacity_; }
    std::size_t headroom() const { return headroom_; }
    std::size_t tailroom() const { return tailroom_; }

    std::size_t size() const { return count_; }
    bool full() const { return count_ == max_packets_; }
    void clear() { count_ = 0; }

    // The packet in slot i (i < size()).
    std::span<std::uint8_t> packet(std::size_t i);
    std::span<const std::uint8_t> packet(std::size_t i) const;
    // The whole slot i: headroom, then packet_capacity() bytes, then tailroom. The packet
    // starts at offset headroom().
    std::span<std::uint8_t> slot(std::size_t i);

    // Where the next packet goes (packet_capacity() bytes); commit() records its size.
    std::span<std::uint8_t> next_buffer();
    void commit(std::size_t packet_size);

private:
    std::size_t max_packets_, packet_capacity_, headroom_, tailroom_, stride_;
    std::vector<std::uint8_t> storage_;
    std::vector<std::size_t> sizes_;
    std::size_t count_ = 0;
};

}  // namespace qm::tun
