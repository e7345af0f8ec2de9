// The sealing state of one channel: a 256-bit key and a record counter per direction. Records
// are ChaCha20-Poly1305 with the counter as nonce, no associated data, and the tag appended.
// Each direction's key is prepared once (the cipher state set up for it) and wiped when the
// session goes. No lock: its owner serialises seal calls and open calls (each in record order).
#pragma once

#include "kit/coding/expected.h"
#include "platform/crypto/crypto.h"

#include <array>
#include <cstdint>
#include <limits>

namespace qm::channel {

class SecureSession {
public:
    // sealFailed: the crypto library could not seal (it is out of memory); nothing was counted.
    enum class SessionError { authenticationFailed, counterExhausted, sealFailed };

    static constexpr std::uint64_t counterLimit = std::numeric_limits<std::uint64_t>::max();

    SecureSession(const crypto::SecretKey32& sendKey, const crypto::SecretKey32& receiveKey)
        : SecureSession(sendKey, receiveKey, 0, 0) {}
    // A session that resumes at the given record numbers.
    SecureSession(const crypto::SecretKey32& sendKey, const crypto::SecretKey32& receiveKey,
                  std::uint64_t sendCounter, std::uint64_t receiveCounter)
        : sendSecret_(sendKey), receiveSecret_(receiveKey), sendKey_(sendKey.bytes()), receiveKey_(receiveKey.bytes()),
          sendCounter_(sendCounter), receiveCounter_(receiveCounter) {}
    // A copy prepares its own keys: it seals and opens the same records from the same numbers.
    SecureSession(const SecureSession& other)
        : SecureSession(other.sendSecret_, other.receiveSecret_, other.sendCounter_, other.receiveCounter_) {}
    SecureSession& operator=(const SecureSession& other) {
        if (this != &other) *this = SecureSession(other);
        return *this;
    }
    SecureSession(SecureSession&&) noexcept = default;
    SecureSession& operator=(SecureSession&&) noexcept = default;

    // 4 zero bytes, then the record number big-endian.
    static std::array<std::uint8_t, 12> nonce(std::uint64_t recordNumber);

    // The record for the next number; counterExhausted once 2^64 - 1 records were sealed.
    Expected<crypto::Bytes, SessionError> seal(crypto::ByteView plaintext);
    // The same record written to `out`, which holds plaintext.size() + 16 bytes and may be where
    // the plaintext lies (sealing in place).
    Expected<Done, SessionError> sealInto(std::uint8_t* out, crypto::ByteView plaintext);
    // The plaintext of the next record; authenticationFailed (counter unchanged) otherwise.
    Expected<crypto::Bytes, SessionError> open(crypto::ByteView record);
    // The same, opened where the record lies: its plaintext, the record's first size - 16 bytes.
    // On failure the record's bytes are lost.
    Expected<std::span<std::uint8_t>, SessionError> openInPlace(std::span<std::uint8_t> record);

    std::uint64_t sendCounter() const { return sendCounter_; }
    std::uint64_t receiveCounter() const { return receiveCounter_; }

private:
    crypto::SecretKey32 sendSecret_;
    crypto::SecretKey32 receiveSecret_;
    crypto::ChaChaPolyKey sendKey_;
    crypto::ChaChaPolyKey receiveKey_;
    std::uint64_t sendCounter_;
    std::uint64_t receiveCounter_;
};

}  // namespace qm::channel
