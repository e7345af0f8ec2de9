#include "platform/tun/packet_batch.h"

#include <algorithm>

namespace qm::tun {

PacketBatch::PacketBatch(std::size_t max_packets, std::size_t packet_capacity,
                         std::size_t headroom, std::size_t tailroom)
    : max_packets_(std::max<std::size_t>(max_packets, 1)),
      packet_capacity_(std::max<std::size_t>(packet_capacity, 1)),
      headroom_(headroom),
      tailroom_(tailroom),
      // Slots start on 16-byte boundaries so in-place crypto sees aligned buffers.
      stride_((headroom + packet_capacity_ + tailroom + 15) & ~std::size_t{15}),
      storage_(max_packets_ * stride_),
      sizes_(max_packets_, 0) {}

std::span<std::uint8_t> PacketBatch::slot(std::size_t i) {
    return {storage_.data() + i * stride_, headroom_ + packet_capacity_ + tailroom_};
}

std::span<std::uint8_t> PacketBatch::packet(std::size_t i) {
    return {storage_.data() + i * stride_ + headroom_, sizes_[i]};
}

std::span<const std::uint8_t> PacketBatch::packet(std::size_t i) const {
    return {storage_.data() + i * stride_ + headroom_, sizes_[i]};
}

std::span<std::uint8_t> PacketBatch::next_buffer() {
    if (full()) return {};
    return {storage_.data() + count_ * stride_ + headroom_, packet_capacity_};
}

void PacketBatch::commit(std::size_t packet_size) {
    if (full()) return;
    sizes_[count_++] = std::min(packet_size, packet_capacity_);
}

}  // namespace qm::tun
