/*
 * Builds codes from text or from random numbers. Both ways go through make, which alone calls the
 * constructor, so its length and digit checks cover each new code.
 */
#include "kit/channel/pairing_code.h"

#include "kit/text/text_rules.h"
#include "platform/crypto/crypto.h"

#include <array>

namespace qm::pairing {

std::optional<PairingCode> PairingCode::make(std::string_view text) {
    const auto characters = text::characters(text);
    if (!characters) return std::nullopt;
    std::string digits;
    std::size_t numbers = 0;
    bool allAscii = true;
    for (const std::string& character : *characters) {
        // A character counts as a number by its first code point, so a digit with a combining
        // mark is a number, and not an ASCII one.
        const auto points = text::codePoints(character);
        // Spaces, dashes and letters are skipped, so the grouped form that description gives is
        // accepted again.
        if (!points || points->empty() || !text::isNumeric(points->front())) continue;
        if (++numbers > static_cast<std::size_t>(length)) return std::nullopt;
        // A non-ASCII number is counted but not kept: six ASCII digits and one Arabic-Indic digit
        // make seven numbers, not a valid six.
        if (character.size() != 1) allAscii = false;
        else digits.push_back(character.front());
    }
    if (numbers != static_cast<std::size_t>(length) || !allAscii) return std::nullopt;
    return PairingCode(std::move(digits));
}

PairingCode PairingCode::random() {
    return fromNumber(uniformBelowModulus([] {
        std::array<std::uint8_t, 4> bytes{};
        crypto::random_bytes(bytes);
        return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
               static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    }));
}

PairingCode PairingCode::fromNumber(std::uint32_t number) {
    // The dereference is unchecked, so the constant's function must give exactly `length` ASCII
    // digits, leading zeros included, for every number below the modulus.
    return *make(constants::comparison_code_digits(number));
}

std::string PairingCode::description() const {
    constexpr std::size_t half = length / 2;
    return digits_.substr(0, half) + " " + digits_.substr(half);
}

}  // namespace qm::pairing
