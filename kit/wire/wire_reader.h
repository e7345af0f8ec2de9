// Big-endian cursor over a block of bytes, the writers that append big-endian values to a byte
// buffer, and hex text to bytes: the building blocks of every hand-written binary format of the
// library. Plain values without locking; use each reader or buffer from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"

namespace qm::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Reads big-endian values from a private copy of the given bytes. Every read that needs more
// bytes than remain fails with RFBError::protocolError("Message too short") and consumes nothing.
class WireReader {
public:
    explicit WireReader(ByteView data) : data_(data.begin(), data.end()) {}
    explicit WireReader(Bytes data) : data_(std::move(data)) {}

    Expected<std::uint8_t, rfb::RFBError> u8();
    Expected<std::uint16_t, rfb::RFBError> u16();
    Expected<std::uint32_t, rfb::RFBError> u32();
    Expected<std::uint64_t, rfb::RFBError> u64();
    Expected<float, rfb::RFBError> f32();
    Expected<double, rfb::RFBError> f64();
    // The next n bytes as a new block; fails when n is negative or fewer than n remain.
    Expected<Bytes, rfb::RFBError> bytes(std::ptrdiff_t n);
    Expected<Done, rfb::RFBError> skip(std::ptrdiff_t n);
    // All unread bytes (possibly none); never fails.
    Bytes rest();

    std::ptrdiff_t remaining() const { return static_cast<std::ptrdiff_t>(data_.size()) - offset_; }
    bool isAtEnd() const { return offset_ >= static_cast<std::ptrdiff_t>(data_.size()); }
    std::ptrdiff_t offset() const { return offset_; }
    const Bytes& data() const { return data_; }

private:
    // Checks that n bytes remain; on success returns their start and advances past them.
    Expected<const std::uint8_t*, rfb::RFBError> take(std::ptrdiff_t n);
    template <class U>
    Expected<U, rfb::RFBError> readUnsigned();

    Bytes data_;
    std::ptrdiff_t offset_ = 0;
};

// Big-endian writers appending to a growable byte buffer.
void put8(Bytes& out, std::uint8_t value);
void put16(Bytes& out, std::uint16_t value);
void put32(Bytes& out, std::uint32_t value);
void put64(Bytes& out, std::uint64_t value);
void putS32(Bytes& out, std::int32_t value);
void putF32(Bytes& out, float value);
void putF64(Bytes& out, double value);

// Hex digit pairs of the text as bytes; every other character is skipped and an unpaired final
// digit is dropped. Never fails.
Bytes bytesFromHex(std::string_view text);

}  // namespace qm::wire
