// Length-prefixed framing of WireMessage over a plain, reliable byte stream: a 4-byte
// big-endian length, then that many bytes of JSON. MessageFraming holds no state (any thread);
// a MessageDecoder serves one stream from one thread at a time.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/wire/wire_message.h"

namespace qm::wire {

// The session protocol version carried in hello and welcome.
inline constexpr std::uint16_t quillmereProtocolVersion = 1;

struct FramingError {
    enum class Kind { payloadTooLarge };
    Kind kind = Kind::payloadTooLarge;
    std::int64_t size = 0;  // the length that broke the limit

    static FramingError payloadTooLarge(std::int64_t size) { return {Kind::payloadTooLarge, size}; }
    friend bool operator==(const FramingError& a, const FramingError& b) { return a.size == b.size; }
};

// Either the frame broke the size limit or its JSON did not code.
using FramingFailure = std::variant<FramingError, coding::CodingError>;

struct MessageFraming {
    // The largest JSON text a frame may carry, inclusive.
    static constexpr std::int64_t maxPayload = 0x400000;

    static Expected<coding::Bytes, FramingFailure> encode(const WireMessage& message);
};

class MessageDecoder {
public:
    // Appends the bytes and returns every message they complete, in stream order. An oversize
    // length fails as soon as its four bytes are here. On failure nothing of this call is
    // returned and the buffer starts at the failing frame, so feeding again fails again.
    Expected<std::vector<WireMessage>, FramingFailure> feed(coding::ByteView bytes);

    const coding::Bytes& buffer() const { return buffer_; }

private:
    coding::Bytes buffer_;
};

}  // namespace qm::wire
