#include "kit/pairing/pairing_code.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qm::pairing {

std::optional<PairingCode> PairingCode::make(std::string_view text) {
    std::string digits;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return std::nullopt;
        const auto type = u_charType(c);
        const bool isNumber = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                              type == U_OTHER_NUMBER;
        if (!isNumber) continue;
        // A number of another script (an Arabic-Indic digit, a superscript) counts towards the
        // six but cannot be part of a code.
        if (c < '0' || c > '9') return std::nullopt;
        digits.push_back(static_cast<char>(c));
        if (digits.size() > 6) return std::nullopt;
    }
    if (digits.size() != 6) return std::nullopt;
    return PairingCode(std::move(digits));
}

}  // namespace qm::pairing
