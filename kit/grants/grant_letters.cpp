/*
 * Seals letters between linked Macs and opens them again. sealLetter encodes a letter, signs the
 * bytes from signedMessage and wraps body and signature together. openLetter runs the other way:
 * it passes the body through decodeLetter for limits and field shapes, then checks the signature
 * and the age. Nothing is kept between calls, and the first failed check ends the call with a
 * LetterError.
 */
#include "kit/grants/grant_letters.h"

#include <cmath>
#include <cstring>

#include "kit/grants/grant_book.h"
#include "kit/wire/pairing_records.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/public_key.h"

namespace qm::grants {

namespace {

LetterError badRecord() { return reach::RendezvousError::badRecord(); }

// The recipient's network key is signed but not carried in the wrapper. openLetter puts its own
// key here, so a letter signed for another Mac does not verify. With a 32-byte key and a 100-byte
// body the message is 26 + 32 + 100 = 158 bytes.
coding::Bytes signedMessage(coding::ByteView recipient, coding::ByteView body) {
    coding::Bytes message;
    message.reserve(grantLetterContext.size() + recipient.size() + body.size());
    message.insert(message.end(), grantLetterContext.begin(), grantLetterContext.end());
    message.insert(message.end(), recipient.begin(), recipient.end());
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

}  // namespace

GrantedMac Card::granted() const { return GrantedMac{name, deviceKey, addresses, meshCandidates, std::nullopt, std::nullopt}; }

Expected<coding::Bytes, coding::CodingError> Letter::encoded() const { return coding::encode(*this); }

std::string receipt(std::string_view text) {
    const auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return GrantBook::hexPairs(crypto::ByteView(digest.data(), 16));
}

Expected<Letter, LetterError> decodeLetter(coding::ByteView body) {
    // Checked before decoding, so an oversized body is never parsed.
    if (body.size() > LetterLimits::maxLetterBytes) return unexpected(badRecord());
    auto decoded = coding::decode<Letter>(body);
    if (!decoded) return unexpected(LetterError(decoded.error()));
    const Letter& l = *decoded;
    if (l.v != 1) return unexpected(badRecord());
    // openLetter copies 32 bytes out of this key and relies on this length.
    if (l.deviceKey.size() != 32) return unexpected(badRecord());
    if (l.network && l.network->size() != 16) return unexpected(badRecord());
    if (!isShowableName(l.name)) return unexpected(badRecord());
    if (l.texts.size() > LetterLimits::maxTexts || l.have.size() > LetterLimits::maxHeld ||
        l.refused.size() > LetterLimits::maxHeld)
        return unexpected(badRecord());
    if (!validAddresses(l.addresses)) return unexpected(badRecord());
    if (!pairing::PairingInvite::validEnrollmentCandidates(l.meshCandidates)) return unexpected(badRecord());
    return std::move(*decoded);
}

Expected<coding::Bytes, LetterError> sealLetter(const Letter& letter, coding::ByteView recipientNetworkKey,
                                                coding::ByteView signerSeed) {
    // Must come before the memcpy, which reads 32 bytes whatever the view holds.
    if (signerSeed.size() != 32) return unexpected(badRecord());
    crypto::SecretKey32 seed;
    std::memcpy(seed.data(), signerSeed.data(), 32);
    const crypto::Key32 publicKey = crypto::ed25519_public(seed.bytes());
    // Comparing with both end iterators also compares lengths, so a device key of another size is
    // refused and not read past its end.
    if (!std::equal(publicKey.begin(), publicKey.end(), letter.deviceKey.begin(), letter.deviceKey.end()))
        return unexpected(badRecord());
    auto body = letter.encoded();
    if (!body) return unexpected(LetterError(body.error()));
    // Signed before the body is moved into the wrapper, so the signature covers exactly the bytes
    // that are sent.
    const auto signature = crypto::ed25519_sign(seed.bytes(), signedMessage(recipientNetworkKey, *body));
    Sealed sealed{std::move(*body), coding::Bytes(signature.begin(), signature.end())};
    auto out = coding::encode(sealed);
    if (!out) return unexpected(LetterError(out.error()));
    return std::move(*out);
}

Expected<Letter, LetterError> openLetter(coding::ByteView sealed, coding::ByteView myNetworkKey, coding::Date now) {
    if (sealed.size() > LetterLimits::maxSealedBytes) return unexpected(badRecord());
    auto wrapper = coding::decode<Sealed>(sealed);
    // A broken wrapper gives badRecord, while a body that does not decode passes on the decoder's
    // own error.
    if (!wrapper) return unexpected(badRecord());
    auto letter = decodeLetter(wrapper->body);
    if (!letter) return unexpected(letter.error());
    if (!crypto::ed25519_public_key_valid(letter->deviceKey)) return unexpected(badRecord());
    if (wrapper->signature.size() != 64) return unexpected(badRecord());
    crypto::Key32 key;
    std::memcpy(key.data(), letter->deviceKey.data(), 32);
    crypto::Signature64 signature;
    std::memcpy(signature.data(), wrapper->signature.data(), 64);
    // Verifies the body as received; encoding the decoded letter again could give other bytes.
    if (!crypto::ed25519_verify(key, signedMessage(myNetworkKey, wrapper->body), signature))
        return unexpected(badRecord());
    const double age = std::fabs(letter->sent.secondsSinceReference - now.secondsSinceReference);
    // A sender's clock may be off either way: 600 seconds ahead or behind passes, 601 does not.
    // Written as a negation so that a NaN age is refused too.
    if (!(age <= LetterLimits::maxLetterAge)) return unexpected(badRecord());
    return std::move(*letter);
}

}  // namespace qm::grants
