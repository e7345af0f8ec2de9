// RSA keys for the remote-screen key exchange: public keys imported from DER (a bare PKCS#1
// RSAPublicKey or a SubjectPublicKeyInfo), PKCS#1 v1.5 encryption to them, and a private key with
// PKCS#1 v1.5 decryption for peers that play the server's part in tests. Decryption with PKCS#1
// v1.5 padding answers like a padding oracle, so a long-lived server must not expose it. Keys are
// move-only; each may be used from one thread at a time. No throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct evp_pkey_st;

namespace qm::crypto {

class RsaPublicKey {
public:
    // A PKCS#1 RSAPublicKey in DER; nothing when it does not decode to an RSA key.
    static std::optional<RsaPublicKey> fromPkcs1Der(std::span<const std::uint8_t> der);
    // A SubjectPublicKeyInfo in DER holding an RSA key.
    static std::optional<RsaPublicKey> fromSpkiDer(std::span<const std::uint8_t> der);

    RsaPublicKey(RsaPublicKey&& other) noexcept;
    RsaPublicKey& operator=(RsaPublicKey&& other) noexcept;
    RsaPublicKey(const RsaPublicKey&) = delete;
    RsaPublicKey& operator=(const RsaPublicKey&) = delete;
    ~RsaPublicKey();

    // PKCS#1 v1.5 encryption; nothing when the message is longer than the key's size minus 11.
    std::optional<std::vector<std::uint8_t>> encryptPkcs1(std::span<const std::uint8_t> message) const;
    std::vector<std::uint8_t> pkcs1Der() const;
    std::size_t sizeInBytes() const;

    friend bool operator==(const RsaPublicKey& a, const RsaPublicKey& b);

private:
    explicit RsaPublicKey(evp_pkey_st* key) : key_(key) {}
    evp_pkey_st* key_ = nullptr;
};

class RsaPrivateKey {
public:
    static std::optional<RsaPrivateKey> generate(int bits);

    RsaPrivateKey(RsaPrivateKey&& other) noexcept;
    RsaPrivateKey& operator=(RsaPrivateKey&& other) noexcept;
    RsaPrivateKey(const RsaPrivateKey&) = delete;
    RsaPrivateKey& operator=(const RsaPrivateKey&) = delete;
    ~RsaPrivateKey();

    // The public half as a PKCS#1 RSAPublicKey in DER.
    std::vector<std::uint8_t> publicPkcs1Der() const;
    std::optional<std::vector<std::uint8_t>> decryptPkcs1(std::span<const std::uint8_t> ciphertext) const;

private:
    explicit RsaPrivateKey(evp_pkey_st* key) : key_(key) {}
    evp_pkey_st* key_ = nullptr;
};

}  // namespace qm::crypto
