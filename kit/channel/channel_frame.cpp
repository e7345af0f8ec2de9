#include "kit/channel/channel_frame.h"

#include <cassert>

#include "platform/bytes/byte_order.h"

namespace qm::channel {

void appendFrameHeader(std::vector<std::uint8_t>& frame, std::uint8_t type, std::size_t payloadSize) {
    assert(payloadSize < 0xFFFFFFFFu);
    const auto n = static_cast<std::uint32_t>(payloadSize + 1);
    qm::bytes::append32(frame, n);
    frame.push_back(type);
}

std::vector<std::uint8_t> writeFrame(std::uint8_t type, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + frameHeaderSize);
    appendFrameHeader(frame, type, payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
    // Reclaim the consumed front before growing, so the buffer stays about one frame long.
    if (start_ > 0 && (start_ == bytes_.size() || start_ >= bytes_.size() / 2)) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

FrameBuffer::Result FrameBuffer::next(std::uint32_t limit) {
    const auto view = nextView(limit);
    if (view.status != Status::frame) return {view.status, {}};
    Result result{Status::frame, Frame{view.type, std::vector<std::uint8_t>(view.payload.begin(), view.payload.end())}};
    if (start_ == bytes_.size()) {
        bytes_.clear();
        start_ = 0;
    }
    return result;
}

FrameBuffer::View FrameBuffer::nextView(std::uint32_t limit) {
    const std::size_t available = size();
    if (available <= 4) return {};
    std::uint8_t* p = bytes_.data() + start_;
    const std::uint32_t n = qm::bytes::be32(p);
    if (n == 0 || n > limit) return {Status::malformed, 0, {}};
    if (available < std::size_t(n) + 4) return {};
    start_ += std::size_t(n) + 4;
    return {Status::frame, p[4], {p + 5, std::size_t(n) - 1}};
}

}  // namespace qm::channel
