// Why a handshake failed. HandshakeError is the peer's or the message sequence's fault and is
// named to the peer in a refusal; LocalHandshakeError is a failure on this side (the platform
// refused an operation, or the caller asked for an impossible start). Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qm::channel {

struct HandshakeError {
    enum class Kind { versionMismatch, rejected, unexpectedMessage, commitmentMismatch, badSignature, badKey };

    Kind kind = Kind::unexpectedMessage;
    std::uint16_t receivedVersion = 0;  // versionMismatch only
    std::string reason;                 // rejected only: the server's text, uninterpreted

    static HandshakeError versionMismatch(std::uint16_t version) { return {Kind::versionMismatch, version, {}}; }
    static HandshakeError rejected(std::string reason) { return {Kind::rejected, 0, std::move(reason)}; }
    static HandshakeError unexpectedMessage() { return {Kind::unexpectedMessage, 0, {}}; }
    static HandshakeError commitmentMismatch() { return {Kind::commitmentMismatch, 0, {}}; }
    static HandshakeError badSignature() { return {Kind::badSignature, 0, {}}; }
    static HandshakeError badKey() { return {Kind::badKey, 0, {}}; }

    // The text a server sends in `rejected`: the case name, and for a version mismatch the
    // received version in parentheses, as in versionMismatch(2).
    std::string refusalReason() const;

    friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
};

enum class LocalHandshakeError {
    keyAgreementFailed,   // X25519 refused the peer's key (an all-zero result)
    keyDerivationFailed,  // HKDF failed
    conflictingPurposes,  // the client's identity states more than one purpose
};

// Words for logs and user-facing errors; never contains secrets.
std::string describe(LocalHandshakeError error);

using HandshakeFailure = std::variant<HandshakeError, LocalHandshakeError>;

}  // namespace qm::channel
