// The encrypted records' format without any transport: the AES-128-CBC engine of one direction
// (its chain carries from record to record), sealing and opening one record's plaintext under a
// sequence number, the rekey message, and RecordTap, which opens the records of one direction of
// a recorded stream. The record layer (record_layer.h) runs these over a byte stream.
//
// Record: u16 ciphertext length C (a non-zero multiple of 16, at most 65520), then C bytes of
// AES-128-CBC over: u16 body length B, the body, 0-15 filler bytes, and a 20-byte SHA-1 over the
// record's sequence number (4 bytes, big-endian) and everything before the trailer. Sequence
// numbers are not sent; each side counts them.
//
// Values without locking: use each object from one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"
#include "platform/crypto/aes_cbc.h"

namespace qm::rfb {

struct RecordFormat {
    static constexpr int trailerLength = 20;
    static constexpr int maxCiphertext = 65520;  // the largest multiple of 16 a u16 holds
    static constexpr int maxBody = 65498;        // maxCiphertext - trailer - length field

    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;

    // The plaintext of one record (a multiple of 16 bytes); the body must be at most maxBody bytes.
    // Filler is random unless `randomFiller` is false (zeros, for tests).
    static Expected<Bytes, RFBError> seal(ByteView body, std::uint32_t sequence, bool randomFiller = true);
    // The body of a decrypted plaintext, after checking its trailer against `sequence`.
    static Expected<Bytes, RFBError> open(ByteView plaintext, std::uint32_t sequence);

    RecordFormat() = delete;
};

// AES-128-CBC for one direction, padding off, chaining across calls.
class CBCStream {
public:
    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;

    // "Bad AES key" when the key or IV is not 16 bytes, "AES setup failed" when the cipher fails.
    static Expected<CBCStream, RFBError> make(bool encrypt, ByteView key, ByteView iv);
    // "Bad record" for input that is not whole blocks, "AES failed" when the cipher fails.
    Expected<Bytes, RFBError> process(ByteView input);

private:
    explicit CBCStream(crypto::AesCbc cipher) : cipher_(std::move(cipher)) {}
    crypto::AesCbc cipher_;
};

// A new key generation for the records, and its 36-byte wrapped form: u32 generation, then the
// key and the IV, each AES-128-ECB encrypted under the wrap key.
struct Rekey {
    std::uint32_t generation = 0;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> iv;

    static Expected<std::vector<std::uint8_t>, RFBError> wrap(const Rekey& rekey, std::span<const std::uint8_t> wrapKey);
    // "Bad rekey" unless the message is 36 bytes and the wrap key 16.
    static Expected<Rekey, RFBError> unwrap(std::span<const std::uint8_t> message, std::span<const std::uint8_t> wrapKey);
    // The first 16 bytes of SHA-256 of an SRP session key.
    static std::vector<std::uint8_t> srpWrapKey(std::span<const std::uint8_t> sessionKey);

    friend bool operator==(const Rekey&, const Rekey&) = default;
};

// Opens the records of one direction of a recorded stream, in order, each once.
class RecordTap {
public:
    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;

    static Expected<RecordTap, RFBError> make(ByteView key, ByteView iv);
    Expected<Done, RFBError> rekey(ByteView key, ByteView iv);
    // One record's ciphertext without its length field in, its body out; the sequence number
    // advances only on success.
    Expected<Bytes, RFBError> open(ByteView ciphertext);

    const Bytes& key() const { return key_; }
    std::uint32_t sequence() const { return sequence_; }

private:
    RecordTap(CBCStream cbc, Bytes key) : cbc_(std::move(cbc)), key_(std::move(key)) {}
    CBCStream cbc_;
    Bytes key_;
    std::uint32_t sequence_ = 0;
};

}  // namespace qm::rfb
