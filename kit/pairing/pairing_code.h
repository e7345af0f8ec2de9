// The six-digit code both users compare to confirm a pairing. Plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::pairing {

class PairingCode {
public:
    // Keeps only the characters of `text` that are numbers; gives a code when exactly six remain
    // and each is an ASCII digit 0-9, nothing otherwise (including text that is not UTF-8).
    static std::optional<PairingCode> make(std::string_view text);

    const std::string& digits() const { return digits_; }

    friend bool operator==(const PairingCode&, const PairingCode&) = default;

private:
    explicit PairingCode(std::string digits) : digits_(std::move(digits)) {}
    std::string digits_;
};

}  // namespace qm::pairing
