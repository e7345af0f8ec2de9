/*
 * Turns handshake failures into text: a short case name for the peer, a full sentence for people
 * on this side.
 */
#include "kit/channel/handshake_error.h"

namespace qm::channel {

// Only versionMismatch carries a detail. For rejected, the stored reason is left out, so the
// server's own text is not echoed back.
std::string HandshakeError::refusalReason() const {
    switch (kind) {
        case Kind::versionMismatch: return "versionMismatch(" + std::to_string(receivedVersion) + ")";
        case Kind::rejected: return "rejected";
        case Kind::unexpectedMessage: return "unexpectedMessage";
        case Kind::commitmentMismatch: return "commitmentMismatch";
        case Kind::badSignature: return "badSignature";
        case Kind::badKey: return "badKey";
    }
    // Reached only when kind holds a value outside the enumeration; the switch itself returns for
    // each named case.
    return "unexpectedMessage";
}

std::string describe(LocalHandshakeError error) {
    switch (error) {
        case LocalHandshakeError::keyAgreementFailed:
            return "The key agreement with the peer's ephemeral key failed.";
        case LocalHandshakeError::keyDerivationFailed:
            return "The session keys could not be derived.";
        case LocalHandshakeError::conflictingPurposes:
            return "A connection can state only one purpose: invite pairing, health probe or desktop session.";
    }
    return "Handshake failed.";
}

}  // namespace qm::channel
