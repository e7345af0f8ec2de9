// Channel frames on a transport's byte stream: a 4-byte big-endian length N (the type byte plus
// the payload), one type byte (0 handshake, 1 sealed record), then the payload. The receive side
// is a buffer that yields whole frames and refuses a bad length as soon as 5 bytes are in.
// Values; one FrameBuffer per channel, used from the channel's queue only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::channel {

enum class FrameType : std::uint8_t { handshake = 0, sealed = 1 };

// N, the type byte and the payload in one buffer, for one transport send.
std::vector<std::uint8_t> writeFrame(std::uint8_t type, std::span<const std::uint8_t> payload);
// The length and type byte alone, appended to `frame`, for a payload of `payloadSize` bytes that
// the caller writes behind them.
constexpr std::size_t frameHeaderSize = 5;
void appendFrameHeader(std::vector<std::uint8_t>& frame, std::uint8_t type, std::size_t payloadSize);

struct Frame {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
};

class FrameBuffer {
public:
    enum class Status { frame, needMore, malformed };
    struct Result {
        Status status = Status::needMore;
        Frame frame;  // Status::frame only
    };

    void append(std::span<const std::uint8_t> bytes);
    // Takes the frame at the front when it is whole. A length of 0 or above `limit` is
    // malformed once 5 bytes are buffered, before the rest of the frame is waited for.
    Result next(std::uint32_t limit);
    // As next(), without copying: the frame's payload where it lies in the buffer, which the
    // caller may change in place (open a sealed record there). Valid until the next append.
    struct View {
        Status status = Status::needMore;
        std::uint8_t type = 0;
        std::span<std::uint8_t> payload;  // Status::frame only
    };
    View nextView(std::uint32_t limit);
    std::size_t size() const { return bytes_.size() - start_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = 0;
};

}  // namespace qm::channel
