// The sealing state of one channel: a 256-bit key and a record counter per direction. Records
// are ChaCha20-Poly1305 with the counter as nonce, no associated data, and the tag appended.
// A value with no lock: its owner serialises seal calls and open calls (each in record order).
#pragma once

#include "kit/coding/expected.h"
#include "platform/crypto/crypto.h"

#include <array>
#include <cstdint>
#include <limits>

namespace qm::channel {

class SecureSession {
public:
    enum class SessionError { authenticationFailed, counterExhausted };

    static constexpr std::uint64_t counterLimit = std::numeric_limits<std::uint64_t>::max();

    SecureSession(const crypto::SecretKey32& sendKey, const crypto::SecretKey32& receiveKey)
        : SecureSession(sendKey, receiveKey, 0, 0) {}
    // A session that resumes at the given record numbers.
    SecureSession(const crypto::SecretKey32& sendKey, const crypto::SecretKey32& receiveKey,
                  std::uint64_t sendCounter, std::uint64_t receiveCounter)
        : sendKey_(sendKey), receiveKey_(receiveKey), sendCounter_(sendCounter), receiveCounter_(receiveCounter) {}

    // 4 zero bytes, then the record number big-endian.
    static std::array<std::uint8_t, 12> nonce(std::uint64_t recordNumber);

    // The record for the next number; counterExhausted once 2^64 - 1 records were sealed.
    Expected<crypto::Bytes, SessionError> seal(crypto::ByteView plaintext);
    // The plaintext of the next record; authenticationFailed (counter unchanged) otherwise.
    Expected<crypto::Bytes, SessionError> open(crypto::ByteView record);

    std::uint64_t sendCounter() const { return sendCounter_; }
    std::uint64_t receiveCounter() const { return receiveCounter_; }

private:
    crypto::SecretKey32 sendKey_;
    crypto::SecretKey32 receiveKey_;
    std::uint64_t sendCounter_;
    std::uint64_t receiveCounter_;
};

}  // namespace qm::channel
