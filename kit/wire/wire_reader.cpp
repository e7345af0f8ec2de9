#include "kit/wire/wire_reader.h"

#include <bit>

#include "platform/bytes/byte_order.h"

namespace qm::wire {

namespace {
rfb::RFBError tooShort() { return rfb::RFBError::protocolError("Message too short"); }
}  // namespace

Expected<const std::uint8_t*, rfb::RFBError> WireReader::take(std::ptrdiff_t n) {
    if (n < 0 || remaining() < n) return unexpected(tooShort());
    const std::uint8_t* start = data_.data() + offset_;
    offset_ += n;
    return start;
}

template <class U>
Expected<U, rfb::RFBError> WireReader::readUnsigned() {
    auto start = take(sizeof(U));
    if (!start) return unexpected(start.error());
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) value = (value << 8) | (*start)[i];
    return static_cast<U>(value);
}

Expected<std::uint8_t, rfb::RFBError> WireReader::u8() { return readUnsigned<std::uint8_t>(); }
Expected<std::uint16_t, rfb::RFBError> WireReader::u16() { return readUnsigned<std::uint16_t>(); }
Expected<std::uint32_t, rfb::RFBError> WireReader::u32() { return readUnsigned<std::uint32_t>(); }
Expected<std::uint64_t, rfb::RFBError> WireReader::u64() { return readUnsigned<std::uint64_t>(); }

Expected<float, rfb::RFBError> WireReader::f32() {
    auto bits = u32();
    if (!bits) return unexpected(bits.error());
    return std::bit_cast<float>(*bits);
}

Expected<double, rfb::RFBError> WireReader::f64() {
    auto bits = u64();
    if (!bits) return unexpected(bits.error());
    return std::bit_cast<double>(*bits);
}

Expected<Bytes, rfb::RFBError> WireReader::bytes(std::ptrdiff_t n) {
    auto start = take(n);
    if (!start) return unexpected(start.error());
    return Bytes(*start, *start + n);
}

Expected<Done, rfb::RFBError> WireReader::skip(std::ptrdiff_t n) {
    auto start = take(n);
    if (!start) return unexpected(start.error());
    return Done{};
}

Bytes WireReader::rest() {
    Bytes out(data_.begin() + offset_, data_.end());
    offset_ = static_cast<std::ptrdiff_t>(data_.size());
    return out;
}

void put8(Bytes& out, std::uint8_t value) { out.push_back(value); }

void put16(Bytes& out, std::uint16_t value) { ::qm::bytes::append16(out, value); }
void put32(Bytes& out, std::uint32_t value) { ::qm::bytes::append32(out, value); }
void put64(Bytes& out, std::uint64_t value) { ::qm::bytes::append64(out, value); }

void putS32(Bytes& out, std::int32_t value) { put32(out, static_cast<std::uint32_t>(value)); }
void putF32(Bytes& out, float value) { put32(out, std::bit_cast<std::uint32_t>(value)); }
void putF64(Bytes& out, double value) { put64(out, std::bit_cast<std::uint64_t>(value)); }

Bytes bytesFromHex(std::string_view text) {
    Bytes out;
    int pending = -1;
    for (unsigned char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;  // separators and non-ASCII bytes never disturb a pending digit
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    return out;
}

}  // namespace qm::wire
