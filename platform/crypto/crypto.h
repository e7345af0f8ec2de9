// Cryptographic primitives for every part of the system, over libsodium and OpenSSL 3.
// Stands where the platform's crypto framework stood. All functions are thread-safe and
// allocate nothing on their hot paths (the AEADs); none of them throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_cipher_ctx_st;  // OpenSSL's cipher state, kept out of this header
struct evp_mac_ctx_st;     // and its MAC state

namespace qm::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

inline constexpr std::size_t aead_tag_size = 16;
inline constexpr std::size_t chacha_nonce_size = 12;
inline constexpr std::size_t xchacha_nonce_size = 24;

// Overwrites memory in a way the compiler may not remove.
void wipe(void* data, std::size_t size);

// Constant-time comparison of two equally long byte strings; false when the lengths differ.
bool equal_constant_time(ByteView a, ByteView b);
// Whether two byte strings are equal, in time that depends on their bytes: for public values
// such as public keys.
bool same_bytes(ByteView a, ByteView b);

// Fills `out` from the system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

// A fixed-size secret that is wiped when it goes away or is overwritten.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() { bytes_.fill(0); }
    explicit SecretArray(const std::array<std::uint8_t, N>& value) : bytes_(value) {}
    SecretArray(const SecretArray& other) : bytes_(other.bytes_) {}
    SecretArray& operator=(const SecretArray& other) {
        if (this != &other) bytes_ = other.bytes_;
        return *this;
    }
    ~SecretArray() { wipe(bytes_.data(), N); }

    std::array<std::uint8_t, N>& bytes() { return bytes_; }
    const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    ByteView view() const { return ByteView(bytes_.data(), N); }

private:
    std::array<std::uint8_t, N> bytes_;
};

using SecretKey32 = SecretArray<32>;

// A variable-length secret that is wiped when it goes away.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(ByteView value) : bytes_(value.begin(), value.end()) {}
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes other) noexcept {
        clear();
        bytes_.swap(other.bytes_);
        return *this;
    }
    ~SecretBytes() { clear(); }

    void clear() {
        wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    ByteView view() const { return ByteView(bytes_.data(), bytes_.size()); }

private:
    Bytes bytes_;
};

// ---- Hashes and MACs ----

Digest32 sha256(ByteView data);
Digest32 hmac_sha256(ByteView key, ByteView data);
// HMAC-SHA256 under one key with its padded key hashed once, so that each MAC costs two
// compressions fewer: for a key that signs many short messages (a relay checks a dozen a
// request), on the processor's SHA instructions where it has them. Copyable; the key's state is
// wiped when it goes.
class HmacSha256Key {
public:
    HmacSha256Key() : HmacSha256Key(ByteView()) {}
    explicit HmacSha256Key(ByteView key);
    ~HmacSha256Key();
    HmacSha256Key(const HmacSha256Key&) = default;
    HmacSha256Key& operator=(const HmacSha256Key&) = default;
    Digest32 mac(ByteView data) const;

private:
    // The inner and outer hashes once the padded key is in (two of OpenSSL's SHA-256 states).
    alignas(16) std::array<std::uint8_t, 224> state_{};
};

// HKDF with SHA-256 (extract and expand). `out` may be up to 255 * 32 bytes; false when the
// length is out of range or the library fails.
bool hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::span<std::uint8_t> out);

// BLAKE2s with an output of 1 to 32 bytes, keyed (key of 1 to 32 bytes) or plain (empty key).
// Returns false only for sizes out of range.
bool blake2s(std::span<std::uint8_t> out, ByteView data, ByteView key = {});
Digest32 blake2s_256(ByteView data);
// Incremental plain BLAKE2s-256 over several pieces, as the WireGuard hash chain needs.
Digest32 blake2s_256(std::initializer_list<ByteView> pieces);
// HMAC over BLAKE2s-256 (RFC 2104 with a 64-byte block).
Digest32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> pieces);

// ---- X25519 ----

// The public key of a secret scalar (clamped as RFC 7748 says).
Key32 x25519_public(const Key32& secret);
// Diffie-Hellman; nullopt when the result is all zero (a small-order peer key).
std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public);
// A fresh random secret scalar.
Key32 x25519_generate();

// ---- Ed25519 (the 32-byte seed is the private key) ----

Key32 ed25519_public(const Key32& seed);
Signature64 ed25519_sign(const Key32& seed, ByteView message);
// Strict verification: canonical S, canonical key, small-order R and key refused.
bool ed25519_verify(const Key32& public_key, ByteView message, const Signature64& signature);
// Birational map of an Ed25519 public key to its X25519 public key; nullopt for keys that are
// not canonical points or have small order.
std::optional<Key32> ed25519_public_to_x25519(const Key32& public_key);
// The X25519 secret scalar that belongs to an Ed25519 seed (SHA-512 of the seed, first half).
Key32 ed25519_seed_to_x25519(const Key32& seed);

// ---- base64url (RFC 4648 section 5), unpadded ----
std::string base64url_encode(ByteView data);
// Strict: refuses "=", characters outside the alphabet (blanks included), a single leftover
// character and non-zero bits after the last whole byte.
std::optional<Bytes> base64url_decode(std::string_view text);
// The same for a value of a known size (a key, a token): true when `text` is exactly the
// unpadded URL-safe Base64 of `out.size()` bytes, which are then in `out`. Not constant-time:
// for public values only.
bool base64url_decode_to(std::string_view text, std::span<std::uint8_t> out);

// ---- Standard Base64 (RFC 4648 section 4), "=" padded ----
std::string base64_encode(ByteView data);
// Strict: padding required, refuses characters outside the alphabet (blanks included) and
// non-zero bits after the last whole byte, so each byte string has exactly one text.
std::optional<Bytes> base64_decode(std::string_view text);

// ---- AEADs. Output and input may be the same buffer (sealing in place). ----

// ChaCha20-Poly1305 (RFC 8439, 96-bit nonce). `out` must hold plaintext.size() + 16 bytes.
void chacha20poly1305_seal(std::uint8_t* out, const Key32& key, const std::uint8_t nonce[12],
                           ByteView aad, ByteView plaintext);
// `out` must hold ciphertext.size() - 16 bytes; false when the tag does not verify or the
// ciphertext is shorter than a tag.
bool chacha20poly1305_open(std::uint8_t* out, const Key32& key, const std::uint8_t nonce[12],
                           ByteView aad, ByteView ciphertext);

// One ChaCha20-Poly1305 key set up once for many messages (the tunnel's transport keys): the
// same conventions as above, without the per-message key set-up. The key material lives only
// in the cipher states, which are wiped when the object goes. One thread at a time.
// Packet-sized messages (up to `whole_pass_limit` bytes) are sealed and opened from one pass of
// ChaCha20 keystream and a separate Poly1305; longer ones through the library's combined AEAD,
// which is faster there. Opening checks the tag before it writes any plaintext.
class ChaChaPolyKey {
public:
    explicit ChaChaPolyKey(const Key32& key);
    ~ChaChaPolyKey();
    ChaChaPolyKey(ChaChaPolyKey&& other) noexcept;
    ChaChaPolyKey& operator=(ChaChaPolyKey&& other) noexcept;
    ChaChaPolyKey(const ChaChaPolyKey&) = delete;
    ChaChaPolyKey& operator=(const ChaChaPolyKey&) = delete;

    // False only when the library fails (then `out` is zeroed rather than left half-sealed).
    [[nodiscard]] bool seal(std::uint8_t* out, const std::uint8_t nonce[12], ByteView aad, ByteView plaintext);
    // On failure nothing of the plaintext is left in `out` (it is zeroed).
    bool open(std::uint8_t* out, const std::uint8_t nonce[12], ByteView aad, ByteView ciphertext);

    static constexpr std::size_t whole_pass_limit = 4032;

private:
    bool sealWhole(std::uint8_t* out, const std::uint8_t nonce[12], ByteView aad, ByteView plaintext);
    bool openWhole(std::uint8_t* out, const std::uint8_t nonce[12], ByteView aad, ByteView ciphertext);
    bool startKeystream(const std::uint8_t nonce[12], std::uint8_t* keystream, std::size_t size);
    bool tagOf(const std::uint8_t* polyKey, ByteView aad, ByteView ciphertext, std::uint8_t tag[16]);

    evp_cipher_ctx_st* seal_ = nullptr;
    evp_cipher_ctx_st* open_ = nullptr;
    evp_cipher_ctx_st* stream_ = nullptr;  // plain ChaCha20 under the key
    evp_mac_ctx_st* poly_ = nullptr;       // Poly1305, keyed per message
};

// XChaCha20-Poly1305 (192-bit nonce), same conventions.
void xchacha20poly1305_seal(std::uint8_t* out, const Key32& key, const std::uint8_t nonce[24],
                            ByteView aad, ByteView plaintext);
bool xchacha20poly1305_open(std::uint8_t* out, const Key32& key, const std::uint8_t nonce[24],
                            ByteView aad, ByteView ciphertext);

// Convenience forms that return a new buffer.
Bytes chacha20poly1305_seal(const Key32& key, const std::uint8_t nonce[12], ByteView aad,
                            ByteView plaintext);
std::optional<Bytes> chacha20poly1305_open(const Key32& key, const std::uint8_t nonce[12],
                                           ByteView aad, ByteView ciphertext);

}  // namespace qm::crypto
