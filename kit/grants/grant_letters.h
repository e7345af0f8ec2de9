// The letters linked Macs exchange to keep one network's grants in step, the card a courier
// keeps of each peer Mac, and the sealed wrapper that binds a letter to its sender's signing key
// and its recipient's network key. Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/wire/granted_mac.h"
#include "kit/reach/rendezvous_error.h"

namespace qm::grants {

// Prefixes every signed letter, so that a letter signature can never stand for anything else.
inline constexpr std::array<std::uint8_t, 26> grantLetterContext = {
    'q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e', ' ', 'g', 'r', 'a', 'n', 't', ' ', 'l',
    'e', 't', 't', 'e', 'r', ' ', 'v', '1', 0};

struct LetterLimits {
    static constexpr std::uint16_t port = 47111;  // TCP inside the private network
    static constexpr std::size_t maxLetterBytes = 262144;
    static constexpr std::size_t maxSealedBytes = 2 * maxLetterBytes;
    static constexpr std::size_t maxTexts = 64;
    static constexpr std::size_t maxCards = 128;
    static constexpr std::size_t maxHeld = 1024;
    static constexpr double maxLetterAge = 600;
    // What a courier lets one letter's body grow to: below what readers take, with room for the
    // fields around the texts.
    static constexpr std::size_t letterBudget = 200 * 1024;
};

struct Letter {
    std::int64_t v = 1;
    coding::Date sent;
    std::string name;
    coding::Bytes deviceKey;
    std::optional<coding::Bytes> network;
    bool accepts = false;
    std::vector<std::string> addresses;
    std::vector<std::string> meshCandidates;
    std::vector<std::string> texts;
    std::vector<std::string> have;
    std::map<std::string, std::string> refused;  // receipt -> refusal code

    static constexpr std::string_view codingName = "Letter";
    static constexpr auto codingFields() {
        using Self = Letter;
        return coding::fieldList(QM_FIELD("v", v), QM_FIELD("sent", sent), QM_FIELD("name", name),
                                 QM_FIELD("deviceKey", deviceKey), QM_FIELD("network", network),
                                 QM_FIELD("accepts", accepts), QM_FIELD("addresses", addresses),
                                 QM_FIELD("meshCandidates", meshCandidates), QM_FIELD("texts", texts),
                                 QM_FIELD("have", have), QM_FIELD("refused", refused));
    }
    friend bool operator==(const Letter&, const Letter&) = default;

    Expected<coding::Bytes, coding::CodingError> encoded() const;
};

struct Card {
    std::string name;
    coding::Bytes deviceKey;
    coding::Bytes networkKey;
    std::optional<coding::Bytes> network;
    bool acceptsMe = false;
    std::vector<std::string> addresses;
    std::vector<std::string> meshCandidates;
    coding::Date seen;

    const coding::Bytes& id() const { return deviceKey; }
    // The card as a granted Mac without grant information.
    GrantedMac granted() const;

    static constexpr std::string_view codingName = "Card";
    static constexpr auto codingFields() {
        using Self = Card;
        return coding::fieldList(QM_FIELD("name", name), QM_FIELD("deviceKey", deviceKey),
                                 QM_FIELD("networkKey", networkKey), QM_FIELD("network", network),
                                 QM_FIELD("acceptsMe", acceptsMe), QM_FIELD("addresses", addresses),
                                 QM_FIELD("meshCandidates", meshCandidates), QM_FIELD("seen", seen));
    }
    friend bool operator==(const Card&, const Card&) = default;
};

struct Sealed {
    coding::Bytes body;       // the letter's JSON exactly as signed
    coding::Bytes signature;  // Ed25519, 64 bytes

    static constexpr std::string_view codingName = "Sealed";
    static constexpr auto codingFields() {
        using Self = Sealed;
        return coding::fieldList(QM_FIELD("body", body), QM_FIELD("signature", signature));
    }
};

// A letter that was refused: by its checks (badRecord), or because its body was not a letter's
// JSON at all (the decoder's error).
using LetterError = std::variant<reach::RendezvousError, coding::CodingError>;

// The first 16 bytes of the SHA-256 of the text's UTF-8 bytes, as 32 lower-case hex digits.
std::string receipt(std::string_view text);

// Reads a body and applies the letter limits.
Expected<Letter, LetterError> decodeLetter(coding::ByteView body);

// Signs the letter for the recipient's network key with the device's 32-byte Ed25519 seed.
// badRecord when the seed's public key is not the letter's device key.
Expected<coding::Bytes, LetterError> sealLetter(const Letter& letter, coding::ByteView recipientNetworkKey,
                                                coding::ByteView signerSeed);

// Checks size, wrapper, letter, signature (over the body as received) and age.
Expected<Letter, LetterError> openLetter(coding::ByteView sealed, coding::ByteView myNetworkKey, coding::Date now);

}  // namespace qm::grants
