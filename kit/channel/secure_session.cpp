/*
 * Turns plaintexts into authenticated records and back, with a separate key and counter for each
 * direction. A record doesn't carry its number: both ends count, so records must be opened in the
 * order they were sealed, none skipped. seal allocates and leaves the work to sealInto; open and
 * openInPlace advance the same receiveCounter_.
 */
#include "kit/channel/secure_session.h"

namespace qm::channel {

std::array<std::uint8_t, 12> SecureSession::nonce(std::uint64_t recordNumber) {
    std::array<std::uint8_t, 12> out{};
    // Most significant byte first: record 258 (0x0102) gives ten zero bytes, then 1 and 2.
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(recordNumber >> (56 - 8 * i));
    return out;
}

Expected<crypto::Bytes, SecureSession::SessionError> SecureSession::seal(crypto::ByteView plaintext) {
    crypto::Bytes record(plaintext.size() + crypto::aead_tag_size);
    if (auto sealed = sealInto(record.data(), plaintext); !sealed) return unexpected(sealed.error());
    return record;
}

Expected<Done, SecureSession::SessionError> SecureSession::sealInto(std::uint8_t* out, crypto::ByteView plaintext) {
    if (sendCounter_ == counterLimit) return unexpected(SessionError::counterExhausted);
    const auto n = nonce(sendCounter_);
    if (!sendKey_.seal(out, n.data(), {}, plaintext)) return unexpected(SessionError::sealFailed);
    // Each number is used for one record only: two under the same key and nonce would reveal how
    // their plaintexts differ.
    ++sendCounter_;
    return Done{};
}

Expected<crypto::Bytes, SecureSession::SessionError> SecureSession::open(crypto::ByteView record) {
    // A peer never seals record number 2^64 - 1; refusing it keeps the counter from wrapping.
    if (record.size() < crypto::aead_tag_size || receiveCounter_ == counterLimit) {
        return unexpected(SessionError::authenticationFailed);
    }
    const auto n = nonce(receiveCounter_);
    // The size check above keeps this subtraction from wrapping; a valid record of just the tag
    // gives an empty plaintext.
    crypto::Bytes plaintext(record.size() - crypto::aead_tag_size);
    if (!receiveKey_.open(plaintext.data(), n.data(), {}, record)) return unexpected(SessionError::authenticationFailed);
    ++receiveCounter_;
    return plaintext;
}

Expected<std::span<std::uint8_t>, SecureSession::SessionError> SecureSession::openInPlace(std::span<std::uint8_t> record) {
    if (record.size() < crypto::aead_tag_size || receiveCounter_ == counterLimit) {
        return unexpected(SessionError::authenticationFailed);
    }
    const auto n = nonce(receiveCounter_);
    if (!receiveKey_.open(record.data(), n.data(), {}, record)) return unexpected(SessionError::authenticationFailed);
    ++receiveCounter_;
    // A view into the caller's buffer, usable only as long as that lives.
    return record.first(record.size() - crypto::aead_tag_size);
}

}  // namespace qm::channel
