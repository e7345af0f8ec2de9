// libsodium serves X25519, Ed25519, the AEADs, SHA-256, HMAC-SHA256 and randomness; OpenSSL 3
// serves HKDF (libsodium 1.0.18 has none) and BLAKE2s, and the prepared HMAC-SHA256 keys
// (hmac_sha256_key.cpp). The tunnel's prepared keys
// (ChaChaPolyKey) use OpenSSL's ChaCha20 and Poly1305, or for packet-sized messages on machines
// with AVX-512 our own vector code (chacha20_keystream.cpp, poly1305_tag.cpp).
#include "platform/crypto/crypto.h"

#include "platform/crypto/chacha20_keystream.h"
#include "platform/crypto/poly1305_tag.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace qm::crypto {
namespace {

// The function-local static runs sodium_init once, and threads that arrive meanwhile wait for it
// to end. It returns 1 when the library is already set up, hence the test for >= 0.
void ensure_sodium() {
    static const bool ready = [] { return sodium_init() >= 0; }();
    (void)ready;
}

// Algorithm handles fetched once; EVP fetches are slow and the handles are thread-safe.
EVP_MD* blake2s_md() {
    // Each of these three getters yields null if its fetch failed, and the static then keeps that
    // null for the life of the process.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    return md;
}
EVP_MAC* blake2s_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    return mac;
}
EVP_KDF* hkdf_kdf() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

}  // namespace

void wipe(void* data, std::size_t size) {
    // sodium_memzero is not optimised away, as a plain memset on a buffer about to go out of scope
    // may be.
    if (data != nullptr && size > 0) sodium_memzero(data, size);
}

bool equal_constant_time(ByteView a, ByteView b) {
    // A difference in length shows at once; only the contents are compared in constant time.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Views of different length are unequal. The comparison may stop at the first difference, so
// secrets belong in equal_constant_time.
bool same_bytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

Digest32 sha256(ByteView data) {
    ensure_sodium();
    Digest32 out;
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Digest32 hmac_sha256(ByteView key, ByteView data) {
    ensure_sodium();
    Digest32 out;
    crypto_auth_hmacsha256_state state;
    // The init call takes a key of any length, unlike libsodium's one-shot function, which expects
    // 32 bytes.
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, data.data(), data.size());
    crypto_auth_hmacsha256_final(&state, out.data());
    wipe(&state, sizeof state);
    return out;
}

bool hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
    // HKDF can give at most 255 blocks of its 32-byte hash, so 8160 bytes is the longest output.
    if (out.empty() || out.size() > 255 * 32 || hkdf_kdf() == nullptr) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_kdf());
    if (ctx == nullptr) return false;
    char digest[] = "SHA256";
    // OpenSSL takes non-const pointers but does not write through them.
    static std::uint8_t empty = 0;
    // An empty view may carry a null pointer. It is replaced by the address of a real byte with
    // length 0, so an empty salt or info still goes in as a present, empty parameter.
    auto ptr = [](ByteView v) {
        return v.empty() ? &empty : const_cast<std::uint8_t*>(v.data());
    };
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(input_key), input_key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // The parameters only point at the caller's buffers, so those must stay alive up to this call.
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

bool blake2s(std::span<std::uint8_t> out, ByteView data, ByteView key) {
    if (out.empty() || out.size() > 32 || key.size() > 32) return false;
    // The plain digest has a fixed 32-byte output, so it serves just this case; every keyed
    // request goes through the MAC below.
    if (key.empty() && out.size() == 32) {
        unsigned int len = 0;
        return EVP_Digest(data.data(), data.size(), out.data(), &len, blake2s_md(), nullptr) == 1;
    }
    if (key.empty()) {
        // Unkeyed with a shorter output is a different parameter block, which the MAC
        // interface does not offer; no caller needs it.
        return false;
    }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2s_mac());
    if (ctx == nullptr) return false;
    // BLAKE2s mixes the output length into its starting state, so it has to be set before the data
    // goes in. A 16-byte MAC is therefore not the first half of the 32-byte one.
    std::size_t size = out.size();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_end(),
    };
    std::size_t written = 0;
    const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 &&
                    written == out.size();
    EVP_MAC_CTX_free(ctx);
    return ok;
}

Digest32 blake2s_256(ByteView data) {
    Digest32 out{};
    blake2s(out, data);
    return out;
}

// Hashes the pieces as one stream: "ab" then "c" gives the digest of "abc". A caller that needs
// the boundaries to count must put them into the data.
Digest32 blake2s_256(std::initializer_list<ByteView> pieces) {
    Digest32 out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, blake2s_md(), nullptr);
    for (ByteView piece : pieces) EVP_DigestUpdate(ctx, piece.data(), piece.size());
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

// The standard HMAC construction with BLAKE2s as its hash, hash(opad block, hash(ipad block,
// pieces)). It does not use the keyed mode of BLAKE2s, so its result differs from blake2s with the
// same key.
Digest32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> pieces) {
    constexpr std::size_t block = 64;
    std::array<std::uint8_t, block> k{};
    // HMAC wants the key as exactly one 64-byte block. A longer key is hashed to 32 bytes first,
    // and the rest of k stays zero in either case.
    if (key.size() > block) {
        const Digest32 hashed = blake2s_256(key);
        std::memcpy(k.data(), hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(k.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, block> ipad, opad;
    for (std::size_t i = 0; i < block; ++i) {
        ipad[i] = k[i] ^ 0x36;
        opad[i] = k[i] ^ 0x5c;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Digest32 inner{};
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, blake2s_md(), nullptr);
    EVP_DigestUpdate(ctx, ipad.data(), block);
    for (ByteView piece : pieces) EVP_DigestUpdate(ctx, piece.data(), piece.size());
    EVP_DigestFinal_ex(ctx, inner.data(), &len);
    Digest32 out{};
    // Initialising again drops the finished inner hash, so one context serves both passes.
    EVP_DigestInit_ex(ctx, blake2s_md(), nullptr);
    EVP_DigestUpdate(ctx, opad.data(), block);
    EVP_DigestUpdate(ctx, inner.data(), inner.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    wipe(k.data(), k.size());
    wipe(ipad.data(), ipad.size());
    wipe(opad.data(), opad.size());
    wipe(inner.data(), inner.size());
    return out;
}

// libsodium clamps its own copy of the scalar, so a secret that was not clamped gives the same
// public key as its clamped form.
Key32 x25519_public(const Key32& secret) {
    ensure_sodium();
    Key32 out;
    crypto_scalarmult_curve25519_base(out.data(), secret.data());
    return out;
}

// Gives the raw shared point, or nothing when the peer sent a point of low order, for which the
// result would be zero whatever the secret is. Callers must take nothing as a failed exchange.
std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public) {
    ensure_sodium();
    Key32 out;
    // libsodium refuses an all-zero result with -1.
    if (crypto_scalarmult_curve25519(out.data(), secret.data(), peer_public.data()) != 0) {
        wipe(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

Key32 x25519_generate() {
    Key32 secret;
    random_bytes(secret);
    // Clamps the scalar: the low three bits are cleared, making it a multiple of 8, then bit 255
    // is cleared and bit 254 set. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
    secret[0] &= 248;
    secret[31] &= 127;
    secret[31] |= 64;
    return secret;
}

Key32 ed25519_public(const Key32& seed) {
    ensure_sodium();
    Key32 pk;
    // libsodium's 64-byte secret key holds the seed itself followed by the public key, so it is
    // wiped like the seed.
    std::array<std::uint8_t, 64> sk;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    wipe(sk.data(), sk.size());
    return pk;
}

Signature64 ed25519_sign(const Key32& seed, ByteView message) {
    ensure_sodium();
    Key32 pk;
    std::array<std::uint8_t, 64> sk;
    // The key pair is worked out from the seed on every call, which costs a base point
    // multiplication on top of the signature. Signing draws no randomness: the same seed and
    // message give the same signature.
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    Signature64 sig;
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    wipe(sk.data(), sk.size());
    return sig;
}

bool ed25519_verify(const Key32& public_key, ByteView message, const Signature64& signature) {
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

// Maps an Ed25519 public key to the X25519 key of the same secret. Nothing comes back when the
// bytes do not decode to a point libsodium accepts.
std::optional<Key32> ed25519_public_to_x25519(const Key32& public_key) {
    ensure_sodium();
    Key32 out;
    if (crypto_sign_ed25519_pk_to_curve25519(out.data(), public_key.data()) != 0) {
        return std::nullopt;
    }
    return out;
}

// Ed25519 derives its scalar this way: the first half of SHA-512 over the seed, clamped. Hence
// x25519_public of this result equals ed25519_public_to_x25519 of the seed's Ed25519 public key.
Key32 ed25519_seed_to_x25519(const Key32& seed) {
    ensure_sodium();
    std::array<std::uint8_t, 64> hash;
    crypto_hash_sha512(hash.data(), seed.data(), seed.size());
    Key32 out;
    std::memcpy(out.data(), hash.data(), 32);
    out[0] &= 248;
    out[31] &= 127;
    out[31] |= 64;
    wipe(hash.data(), hash.size());
    return out;
}

// Writes the ciphertext and right after it the tag, so `out` needs plaintext.size() + 16 bytes. A
// nonce must not be used twice under one key.
void chacha20poly1305_seal(std::uint8_t* out, const Key32& key, const std::uint8_t nonce[12],
                           ByteView aad, ByteView plaintext) {
    ensure_sodium();
    unsigned long long tag_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        out, out + plaintext.size(), &tag_len, plaintext.data(), plaintext.size(), aad.data(),
        aad.size(), nullptr, nonce, key.data());
}

bool chacha20poly1305_open(std::uint8_t* out, const Key32& key, const std::uint8_t nonce[12],
                           ByteView aad, ByteView ciphertext) {
    ensure_sodium();
    // Guards the subtraction below, which would wrap for input shorter than a tag. With 48 bytes
    // of input, body is 32 and the tag starts at offset 32.
    if (ciphertext.size() < aead_tag_size) return false;
    const std::size_t body = ciphertext.size() - aead_tag_size;
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
               out, nullptr, ciphertext.data(), body, ciphertext.data() + body, aad.data(),
               aad.size(), nonce, key.data()) == 0;
}

namespace {

// A cipher state for one direction with the key installed; OpenSSL's implementation uses the
// machine's widest vector unit, about twice libsodium's speed for packet-sized messages.
EVP_CIPHER_CTX* keyed_state(const EVP_CIPHER* cipher, const Key32& key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The nonce is left null because each message brings its own. Freeing a null context does
    // nothing, so one branch covers both failures.
    if (ctx == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::bad_alloc();
    }
    return ctx;
}

EVP_MAC* poly1305_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    return mac;
}

EVP_MAC_CTX* poly1305_state() {
    // A failed fetch and a failed allocation both end as bad_alloc, so a constructed key has a
    // usable MAC state.
    EVP_MAC_CTX* ctx = poly1305_mac() != nullptr ? EVP_MAC_CTX_new(poly1305_mac()) : nullptr;
    if (ctx == nullptr) throw std::bad_alloc();
    return ctx;
}

// The combined AEAD runs ChaCha20 in up to four calls per message (the Poly1305 key block, the
// whole blocks, the last partial block), and the vector code computes up to sixteen blocks per
// call whatever it needs. For packets that is most of the cost; one call for the key block and
// every data block, in whole blocks, computes about half as many.
constexpr std::size_t whole_pass_bytes = 64 + ChaChaPolyKey::whole_pass_limit;
// The buffer must be whole ChaCha20 blocks because startKeystream rounds lengths up to 64 bytes.
static_assert(whole_pass_bytes % 64 == 0);
// Input for the OpenSSL path: encrypting zeros yields the bare keystream.
alignas(64) constexpr std::uint8_t keystream_zeros[whole_pass_bytes] = {};

// out = in ^ keystream, sixteen bytes at a time; `out` may be `in`.
void xor_keystream(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* keystream, std::size_t n) {
    // The memcpy calls allow any alignment. Each group is loaded in full before it is stored,
    // which is why `out` may equal `in`; buffers that overlap at an offset would read bytes
    // already changed.
    typedef std::uint8_t Lane __attribute__((vector_size(16)));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Lane a, k;
        std::memcpy(&a, in + i, 16);
        std::memcpy(&k, keystream + i, 16);
        a ^= k;
        std::memcpy(out + i, &a, 16);
    }
    for (; i < n; ++i) out[i] = in[i] ^ keystream[i];
}

// Where the machine has AVX-512, the plain ChaCha20 state carries our own copy of the key for
// the vector keystream as its application data: it goes wherever the state goes when the key
// object moves, and is wiped (SecretKey32) when the state is freed.
SecretKey32* vector_key(EVP_CIPHER_CTX* stream) {
    // Null when the constructor attached no key, and startKeystream takes that as the sign to use
    // OpenSSL.
    return static_cast<SecretKey32*>(EVP_CIPHER_CTX_get_app_data(stream));
}

void free_stream(EVP_CIPHER_CTX* stream) {
    // A moved-from key has a null stream, and the application data cannot be read from a null
    // context.
    if (stream == nullptr) return;
    // The key pointer must be taken out before the context is freed, since it is reachable only
    // through it.
    std::unique_ptr<SecretKey32> key(vector_key(stream));
    EVP_CIPHER_CTX_free(stream);
}

// The keystream buffer's bytes a message of `size` may have touched: whole blocks, in groups
// of four on the vector path.
std::size_t keystream_extent(std::size_t size) { return (size + 255) & ~std::size_t{255}; }

}  // namespace

ChaChaPolyKey::ChaChaPolyKey(const Key32& key)
    : seal_(keyed_state(EVP_chacha20_poly1305(), key, true)),
      open_(keyed_state(EVP_chacha20_poly1305(), key, false)),
      stream_(keyed_state(EVP_chacha20(), key, true)),
      poly_(poly1305_state()) {
    // The stream state now owns this copy, and free_stream deletes it. A plain EVP_CIPHER_CTX_free
    // on stream_ would leak the key without wiping it.
    if (chacha20_keystream_available()) EVP_CIPHER_CTX_set_app_data(stream_, std::make_unique<SecretKey32>(key).release());
}

ChaChaPolyKey::~ChaChaPolyKey() {
    // Freeing a cipher or MAC state cleanses the key material it holds.
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    free_stream(stream_);
    EVP_MAC_CTX_free(poly_);
}

// The source is left with four null states. It may be destroyed or assigned to, but not used to
// seal or open.
ChaChaPolyKey::ChaChaPolyKey(ChaChaPolyKey&& other) noexcept
    : seal_(std::exchange(other.seal_, nullptr)),
      open_(std::exchange(other.open_, nullptr)),
      stream_(std::exchange(other.stream_, nullptr)),
      poly_(std::exchange(other.poly_, nullptr)) {}

ChaChaPolyKey& ChaChaPolyKey::operator=(ChaChaPolyKey&& other) noexcept {
    // Without this test a self-move would free the states and then go on holding the dangling
    // pointers.
    if (this != &other) {
        EVP_CIPHER_CTX_free(seal_);
        EVP_CIPHER_CTX_free(open_);
        free_stream(stream_);
        EVP_MAC_CTX_free(poly_);
        seal_ = std::exchange(other.seal_, nullptr);
        open_ = std::exchange(other.open_, nullptr);
        stream_ = std::exchange(other.stream_, nullptr);
        poly_ = std::exchange(other.poly_, nullptr);
    }
    return *this;
}

// Keystream from block 0 under `nonce`: the first 32 bytes are the message's Poly1305 key, the
// data's keystream starts at byte 64. At least `size` bytes are written, in whole blocks, and
// at most keystream_extent(size).
bool ChaChaPolyKey::startKeystream(const std::uint8_t nonce[12], std::uint8_t* keystream, std::size_t size) {
    if (const SecretKey32* key = vector_key(stream_)) {
        // A 1200-byte message asks for 64 + 1200 = 1264 bytes, rounded up to 1280, so 20 blocks:
        // the size chacha20_keystream does in a single pass. A 16-byte message asks for 80,
        // rounded to 256, so 4 blocks.
        chacha20_keystream(key->data(), nonce, 0, keystream, keystream_extent(size) / 64);
        return true;
    }
    std::uint8_t iv[16] = {};  // block counter 0, little-endian, then the nonce
    std::memcpy(iv + 4, nonce, chacha_nonce_size);
    // Rounds up to whole 64-byte blocks: 80 becomes 128, and 128 stays as it is.
    const int whole = static_cast<int>((size + 63) & ~std::size_t{63});
    int n = 0;
    // Passing only the IV keeps the installed key and restarts the state at block 0 for this
    // message.
    return EVP_EncryptInit_ex(stream_, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(stream_, keystream, &n, keystream_zeros, whole) == 1 && n == whole;
}

// Poly1305 over aad, padding, ciphertext, padding and the two lengths.
bool ChaChaPolyKey::tagOf(const std::uint8_t* polyKey, ByteView aad, ByteView ciphertext, std::uint8_t tag[16]) {
    if (poly1305_aead_tag_available()) {
        poly1305_aead_tag(polyKey, aad.data(), aad.size(), ciphertext.data(), ciphertext.size(), tag);
        return true;
    }
    static constexpr std::uint8_t pad[16] = {};
    std::uint8_t lengths[16];
    const std::uint64_t aadSize = aad.size(), textSize = ciphertext.size();
    // The lengths are the unpadded byte counts as 64-bit little-endian numbers: 300 bytes of aad,
    // 0x012C, start with 2C 01 and then zeros.
    for (int i = 0; i < 8; ++i) {
        lengths[i] = static_cast<std::uint8_t>(aadSize >> (8 * i));
        lengths[8 + i] = static_cast<std::uint8_t>(textSize >> (8 * i));
    }
    std::size_t written = 0;
    // Poly1305 keys serve one message each, so the kept context is keyed anew here and nothing
    // carries over from the last tag.
    bool ok = EVP_MAC_init(poly_, polyKey, 32, nullptr) == 1;
    if (ok && !aad.empty()) ok = EVP_MAC_update(poly_, aad.data(), aad.size()) == 1;
    // Zeros fill up the last 16-byte group: 20 bytes of aad get 12 more, while 32 bytes or none
    // get no padding.
    if (ok && aad.size() % 16 != 0) ok = EVP_MAC_update(poly_, pad, 16 - aad.size() % 16) == 1;
    if (ok && !ciphertext.empty()) ok = EVP_MAC_update(poly_, ciphertext.data(), ciphertext.size()) == 1;
    if (ok && ciphertext.size() % 16 != 0) ok = EVP_MAC_update(poly_, pad, 16 - ciphertext.size() % 16) == 1;
    return ok && EVP_MAC_update(poly_, lengths, sizeof lengths) == 1 &&
           EVP_MAC_final(poly_, tag, &written, aead_tag_size) == 1 && written == aead_tag_size;
}

// Needs plaintext.size() <= whole_pass_limit, which seal checks, or the stack buffer would be too
// small. The text is encrypted first, as the tag covers the ciphertext already in `out`.
bool ChaChaPolyKey::sealWhole(std::uint8_t* out, const std::uint8_t nonce[12], ByteView aad, ByteView plaintext) {
    alignas(64) std::uint8_t keystream[whole_pass_bytes];
    const std::size_t used = 64 + plaintext.size();
    bool ok = startKeystream(nonce, keystream, used);
    if (ok) {
        xor_keystream(out, plaintext.data(), keystream + 64, plaintext.size());
        ok = tagOf(keystream, aad, ByteView(out, plaintext.size()), out + plaintext.size());
    }
    // The buffer holds the Poly1305 key and the message's keystream. The vector path may have
    // written up to three blocks more than `used`, so the wipe takes the rounded extent.
    wipe(keystream, keystream_extent(used));
    return ok;
}

// Relies on open for both bounds: at least a tag of input, and a body within whole_pass_limit. On
// failure nothing has been written to `out`.
bool ChaChaPolyKey::openWhole(std::uint8_t* out, const std::uint8_t nonce[12], ByteView aad, ByteView ciphertext) {
    const std::size_t body = ciphertext.size() - aead_tag_size;
    alignas(64) std::uint8_t keystream[whole_pass_bytes];
    const std::size_t used = 64 + body;
    std::uint8_t tag[aead_tag_size];
    // CRYPTO_memcmp compares in constant time, with word-wide loads (libsodium's goes byte by byte).
    bool ok = startKeystream(nonce, keystream, used) && tagOf(keystream, aad, ciphertext.first(body), tag) &&
              CRYPTO_memcmp(tag, ciphertext.data() + body, aead_tag_size) == 0;
    // Only an authentic message is decrypted.
    if (ok) xor_keystream(out, ciphertext.data(), keystream + 64, body);
    wipe(keystream, keystream_extent(used));
    // This is the valid tag for the message even when the received one was wrong, so it is not
    // left on the stack.
    wipe(tag, sizeof tag);
    return ok;
}

bool ChaChaPolyKey::seal(std::uint8_t* out, const std::uint8_t nonce[12], ByteView aad, ByteView plaintext) {
    // Short messages take the single keystream pass, longer ones OpenSSL's combined cipher. Both
    // give the same bytes, so either end may take either path.
    if (plaintext.size() <= whole_pass_limit) {
        if (sealWhole(out, nonce, aad, plaintext)) return true;
        // A failure leaves no partial ciphertext or keystream-dependent bytes behind. When sealing
        // in place, this clears the plaintext too.
        wipe(out, plaintext.size() + aead_tag_size);
        return false;
    }
    int n = 0;
    // Null cipher and key keep what keyed_state installed; only the nonce is new, and it starts a
    // new message.
    bool ok = EVP_CipherInit_ex(seal_, nullptr, nullptr, nullptr, nonce, 1) == 1;
    if (ok && !aad.empty()) ok = EVP_CipherUpdate(seal_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !plaintext.empty())
        ok = EVP_CipherUpdate(seal_, out, &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
    // The final call writes no bytes for this cipher, but it completes the tag, which is then read
    // out to the place just behind the ciphertext.
    ok = ok && EVP_CipherFinal_ex(seal_, out + plaintext.size(), &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, aead_tag_size, out + plaintext.size()) == 1;
    if (!ok) wipe(out, plaintext.size() + aead_tag_size);
    return ok;
}

bool ChaChaPolyKey::open(std::uint8_t* out, const std::uint8_t nonce[12], ByteView aad, ByteView ciphertext) {
    // Must come before body is computed, and openWhole depends on it as well.
    if (ciphertext.size() < aead_tag_size) return false;
    const std::size_t body = ciphertext.size() - aead_tag_size;
    if (body <= whole_pass_limit) {
        if (openWhole(out, nonce, aad, ciphertext)) return true;
        wipe(out, body);
        return false;
    }
    std::uint8_t tag[aead_tag_size];
    std::memcpy(tag, ciphertext.data() + body, aead_tag_size);
    int n = 0;
    bool ok = EVP_CipherInit_ex(open_, nullptr, nullptr, nullptr, nonce, 0) == 1;
    if (ok && !aad.empty()) ok = EVP_CipherUpdate(open_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && body > 0) ok = EVP_CipherUpdate(open_, out, &n, ciphertext.data(), static_cast<int>(body)) == 1;
    // The expected tag has to be set before the final call, because that call does the comparison.
    ok = ok && EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, aead_tag_size, tag) == 1 &&
         EVP_CipherFinal_ex(open_, out + body, &n) == 1;
    // Unlike openWhole, this path decrypts before the tag is checked, so the unverified plaintext
    // must be cleared from `out`.
    if (!ok) wipe(out, body);
    return ok;
}

// Same output layout as chacha20poly1305_seal, but the nonce is 24 bytes, long enough to be drawn
// at random for each message.
void xchacha20poly1305_seal(std::uint8_t* out, const Key32& key, const std::uint8_t nonce[24],
                            ByteView aad, ByteView plaintext) {
    ensure_sodium();
    unsigned long long tag_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        out, out + plaintext.size(), &tag_len, plaintext.data(), plaintext.size(), aad.data(),
        aad.size(), nullptr, nonce, key.data());
}

bool xchacha20poly1305_open(std::uint8_t* out, const Key32& key, const std::uint8_t nonce[24],
                            ByteView aad, ByteView ciphertext) {
    ensure_sodium();
    // As in chacha20poly1305_open, this keeps body from wrapping on short input.
    if (ciphertext.size() < aead_tag_size) return false;
    const std::size_t body = ciphertext.size() - aead_tag_size;
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
               out, nullptr, ciphertext.data(), body, ciphertext.data() + body, aad.data(),
               aad.size(), nonce, key.data()) == 0;
}

Bytes chacha20poly1305_seal(const Key32& key, const std::uint8_t nonce[12], ByteView aad,
                            ByteView plaintext) {
    Bytes out(plaintext.size() + aead_tag_size);
    chacha20poly1305_seal(out.data(), key, nonce, aad, plaintext);
    return out;
}

std::optional<Bytes> chacha20poly1305_open(const Key32& key, const std::uint8_t nonce[12],
                                           ByteView aad, ByteView ciphertext) {
    // Checked here as well as in the call below, because the vector's size is computed first and
    // would wrap to a huge number.
    if (ciphertext.size() < aead_tag_size) return std::nullopt;
    Bytes out(ciphertext.size() - aead_tag_size);
    if (!chacha20poly1305_open(out.data(), key, nonce, aad, ciphertext)) return std::nullopt;
    return out;
}

namespace {

// A letter, a digit, or one of the variant's two other characters.
bool in_base64_alphabet(char c, char plus, char slash) {
    // A byte above 0x7f fits none of the ranges, whether char is signed (negative, below '0') or
    // unsigned (above 'z').
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == plus || c == slash;
}

}  // namespace

std::string base64url_encode(ByteView data) {
    ensure_sodium();
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The length counts a closing NUL, which the resize below takes off: 4 bytes encode to 6
    // characters, so the buffer starts at 7.
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<Bytes> base64url_decode(std::string_view text) {
    ensure_sodium();
    // libsodium's decoder lets some bytes above 0x7f through as letters: the alphabet is checked
    // here first.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return in_base64_alphabet(c, '-', '_'); }))
        return std::nullopt;
    // An upper bound, cut to the decoded length at the end: 6 characters give 18 / 4 + 1 = 5 bytes
    // of room for 4 decoded ones.
    Bytes out(text.size() * 3 / 4 + 1);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder may stop early and still report success, so text left
    // unread has to be caught by comparing `end`.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// Decodes into a buffer of known size without allocating. Text of any other length is refused at
// once: 32 bytes take exactly (32 * 4 + 2) / 3 = 43 characters. When it returns false later on,
// the front of `out` may already be overwritten.
bool base64url_decode_to(std::string_view text, std::span<std::uint8_t> out) {
    // Every 3 bytes are 4 characters, and the last 1 or 2 bytes 2 or 3 (no padding).
    if (text.size() != (out.size() * 4 + 2) / 3) return false;
    // Built at compile time: the value of each of the 64 characters, and -1 for every other byte.
    // Lookups cast to unsigned char, or a negative char would index before the table.
    static constexpr auto values = [] {
        std::array<std::int8_t, 256> table{};
        table.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return table;
    }();
    // The low `held` bits wait to be written; older bits above them are cut off by the cast to a
    // byte. "QUI" holds 16, 20 and 8, which gives 0x41, 0x42 and two zero bits left over, so it is
    // accepted. "QUJ" ends in 9 and leaves 01, so it is refused.
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t at = 0;
    for (const char c : text) {
        const int value = values[static_cast<unsigned char>(c)];
        if (value < 0) return false;
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            // The length test keeps `at` in range: 43 characters carry 258 bits, which is 32 bytes
            // and 2 bits over.
            out[at++] = static_cast<std::uint8_t>(bits >> held);
        }
    }
    // The bits left over past the last byte are zero, as the one encoding of those bytes has them.
    return (bits & ((1u << held) - 1)) == 0;
}

std::string base64_encode(ByteView data) {
    ensure_sodium();
    // The standard alphabet with '+' and '/', padded with '=' to a multiple of four characters.
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    ensure_sodium();
    // Padded text comes in groups of four, so any other length is refused before decoding.
    if (text.size() % 4 != 0) return std::nullopt;
    // This lets '=' through at any position; whether the padding is in the right place is left to
    // the decoder and the `end` test.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c == '=' || in_base64_alphabet(c, '+', '/'); }))
        return std::nullopt;
    // Each group of four gives at most 3 bytes: 8 characters get 7 bytes of room, and padding
    // shortens the result through `len`.
    Bytes out(text.size() / 4 * 3 + 1);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

}  // namespace qm::crypto
