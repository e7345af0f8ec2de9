// The phone invite that the session protocol and the host carry, with its text forms and the
// "host:port" address functions. The invite ledger and the signed device roster are in
// kit/pairing, the comparison code in kit/channel/pairing_code.h. Plain values; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/coding/wipe.h"

namespace qm::pairing {

// A phone pairing invite: what a phone needs to find this Mac and pair with it once.
struct PairingInvite {
    std::string macName;
    std::vector<std::uint8_t> macKey;    // the Mac's 32-byte Ed25519 public key
    std::string id;                      // 16 characters 0-9, a-f
    std::vector<std::uint8_t> secret;    // 32 bytes
    std::vector<std::string> addresses;  // host:port, IPv6 hosts in brackets; first preferred
    std::vector<std::string> enrollmentCandidates;
    bool supportsRelay = false;
    bool supportsKnock = false;
    bool ownDevice = false;
    coding::Date expires;

    PairingInvite() = default;
    PairingInvite(const PairingInvite&) = default;
    PairingInvite& operator=(const PairingInvite&) = default;
    // The secret is wiped when an invite goes.
    ~PairingInvite() { coding::wipeSecret(secret); }

    static constexpr int version = 1;
    static constexpr std::string_view scheme = "quillmere";
    static constexpr std::string_view urlHost = "invite";
    static constexpr std::string_view textPrefix = "QMINVITE1.";
    static constexpr double defaultLifetime = 300;
    static constexpr double longestLifetime = 300;
    // What a reader looks at before decoding anything.
    static constexpr std::size_t textLimit = 4607;      // UTF-8 bytes after trimming
    static constexpr std::size_t payloadLimit = 4095;   // characters
    static constexpr std::size_t addressLimit = 16;
    static constexpr std::size_t candidateLimit = 8;
    static constexpr std::size_t candidateBytesLimit = 80;
    static constexpr std::size_t nameCharacterLimit = 80;

    // The text with the configured link host: a universal link, or the prefixed text without one.
    std::string text() const { return text(linkHost()); }
    std::string text(const std::optional<std::string>& linkHost) const;
    // The payload alone: compact JSON with one-letter keys in sorted order, "/" written as "\/";
    // empty when the invite cannot be written (a name that is not UTF-8, an expiry out of range).
    std::string payloadJSON() const;

    // Reads any text form (prefixed text, scheme link, universal link on the configured host).
    static std::optional<PairingInvite> fromText(std::string_view text);
    // A universal link on the configured link host; nothing when none is configured.
    static std::optional<PairingInvite> fromLink(std::string_view url);
    static std::optional<PairingInvite> fromUniversalLink(std::string_view url, std::string_view host);

    bool isExpired(coding::Date at) const { return at >= expires; }

    // The configured link host, read from the application's info file on every call: the member
    // "QMInviteLinkHost" when it is lower-case letters, digits, "-" and "." with at least one ".".
    static std::optional<std::string> linkHost();
    static std::optional<std::string> linkHost(const std::filesystem::path& appInfo);
    // The info file: $QUILLMERE_APP_INFO when set, else the one installed with the program.
    static std::filesystem::path appInfoPath();

    // "host:port" or "[v6]:port" into host and port 1-65535; anything else gives nothing.
    static std::optional<std::pair<std::string, std::uint16_t>> splitAddress(std::string_view address);
    static std::string joinAddress(std::string_view host, std::uint16_t port);
    // An invite's id: exactly 16 characters, each 0-9 or a-f. Checks the form only.
    static bool isValidID(std::string_view id) {
        if (id.size() != 16) return false;
        for (char c : id)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    }
    // At most 8 entries of at most 80 bytes, each a valid address.
    static bool validEnrollmentCandidates(const std::vector<std::string>& candidates);

    friend bool operator==(const PairingInvite&, const PairingInvite&) = default;
};

// Standard Base64 with "+" as "-", "/" as "_" and no "=": the invite's keys and secret are
// written so, and the device roster orders byte strings by it.
std::string urlSafeBase64(std::span<const std::uint8_t> bytes);

}  // namespace qm::pairing
