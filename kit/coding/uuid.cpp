/*
 * Reads, writes and draws identifiers, with parsing and writing agreeing on dashes at offsets 8,
 * 13, 18 and 23.
 */
#include "kit/coding/uuid.h"

#include "kit/coding/hex_digit.h"

#include "platform/crypto/crypto.h"
#include "platform/crypto/digests.h"

namespace qm::coding {

namespace {
bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid out;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Each group has an even number of digits, so a pair never straddles a dash and i + 1
        // stays below 36.
        int hi = hexDigitValue(text[i]);
        int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

Uuid Uuid::random() {
    Uuid out;
    crypto::random_bytes(out.bytes);
    // Version 4 fixes six bits: 0xFF in byte 6 becomes 0x4F, and 0xFF in byte 8 becomes 0xBF.
    out.bytes[6] = static_cast<std::uint8_t>((out.bytes[6] & 0x0F) | 0x40);
    out.bytes[8] = static_cast<std::uint8_t>((out.bytes[8] & 0x3F) | 0x80);
    return out;
}

std::string Uuid::text() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Two digits per byte: byte 4 starts at offset 8, where the first dash goes.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        crypto::append_hex_upper(out, bytes[i]);
    }
    return out;
}

}  // namespace qm::coding
