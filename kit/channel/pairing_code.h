// The code both users compare to confirm a pairing: the handshake's comparison code, in the
// length constants/comparison_code.h gives. Plain value; any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "constants/comparison_code.h"

namespace qm::pairing {

class PairingCode {
public:
    static constexpr int length = constants::comparison_code_length;

    // Keeps only the user-perceived characters of `text` that are numbers; gives a code when
    // exactly `length` remain and each is an ASCII digit 0-9, nothing otherwise (including text that
    // is not UTF-8). A digit carrying a combining mark is one number that is not ASCII.
    static std::optional<PairingCode> make(std::string_view text);

    // A uniformly random code from the system's secure random source.
    static PairingCode random();
    // The same from the caller's generator of 32-bit values (reproducible codes).
    template <std::uniform_random_bit_generator G>
        requires(G::min() == 0 && G::max() == 0xFFFFFFFFu)
    static PairingCode random(G& generator) {
        return fromNumber(uniformBelowModulus([&] { return static_cast<std::uint32_t>(generator()); }));
    }

    const std::string& digits() const { return digits_; }
    // "123 456": the two groups of three as the users read them.
    std::string description() const;

    friend bool operator==(const PairingCode&, const PairingCode&) = default;

    // Rejection sampling: 32-bit draws at or above the largest multiple of the code modulus that
    // fits are drawn again, so every number below the modulus is equally likely.
    static constexpr std::uint32_t modulus = constants::comparison_code_modulus;
    static constexpr std::uint32_t rejectionLimit = 0xFFFFFFFFu - (0xFFFFFFFFu % modulus + 1u) % modulus + 1u;
    template <class Draw>
    static std::uint32_t uniformBelowModulus(Draw draw) {
        for (;;) {
            const std::uint32_t value = draw();
            if (value < rejectionLimit) return value % modulus;
        }
    }

private:
    explicit PairingCode(std::string digits) : digits_(std::move(digits)) {}
    static PairingCode fromNumber(std::uint32_t number);
    std::string digits_;
};

}  // namespace qm::pairing

template <>
struct std::hash<qm::pairing::PairingCode> {
    std::size_t operator()(const qm::pairing::PairingCode& code) const { return std::hash<std::string>{}(code.digits()); }
};
