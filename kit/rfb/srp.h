// SRP-6a password authentication (RFC 5054), both sides, with the choices in which
// implementations differ gathered in SRPVariant. The client answers a server's challenge and
// checks its proof; the server makes verifiers and challenges, checks a client's proof and can
// find out which variant a client used. All numbers are BigUInt values whose powers go through the
// cached Montgomery context of the group's prime.
//
// Clients and servers are values built per login; they change no state after construction, so
// they may be used from any thread. Password stretching may take seconds (a server may ask for
// up to 20,000,000 iterations): pass a cancel flag to stop it from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/rfb/big_uint.h"
#include "platform/crypto/crypto.h"

namespace qm::rfb {

struct SRPGroup {
    BigUInt N;
    BigUInt g;
    int byteLength = 0;  // bytes of the prime's text

    // The prime as hexadecimal text (characters other than hex digits are skipped).
    SRPGroup(std::string_view primeHex, std::uint64_t generator);

    static const SRPGroup& rfc5054_1024();  // g = 2
    static const SRPGroup& rfc5054_4096();  // g = 5

    friend bool operator==(const SRPGroup&, const SRPGroup&) = default;
};

enum class SRPHash { sha1, sha512 };
std::string_view rawValue(SRPHash hash);
std::optional<SRPHash> srpHashFromRaw(std::string_view raw);

struct SRPVariant {
    enum class Identity { empty, username };
    enum class SessionKey { hashPaddedS, hashS, interleave };
    struct PasswordInput {
        enum class Kind { pbkdf2SHA512, raw };
        Kind kind = Kind::pbkdf2SHA512;
        int dkLen = 128;  // pbkdf2SHA512 only

        static PasswordInput pbkdf2SHA512(int dkLen) { return {Kind::pbkdf2SHA512, dkLen}; }
        static PasswordInput raw() { return {Kind::raw, 0}; }
        friend bool operator==(const PasswordInput& a, const PasswordInput& b) {
            return a.kind == b.kind && (a.kind == Kind::raw || a.dkLen == b.dkLen);
        }
    };

    Identity xIdentity = Identity::empty;
    Identity m1Identity = Identity::empty;
    bool kPadsG = true;
    PasswordInput password = PasswordInput::pbkdf2SHA512(128);
    SessionKey sessionKey = SessionKey::hashPaddedS;

    static SRPVariant specDefault() { return {}; }
    // The eight combinations tried when identifying a client; the first is the default.
    static const std::vector<SRPVariant>& candidates();

    // "x:empty,m1:empty,k:padG,pw:pbkdf2-128,K:hashPaddedS" and the like.
    std::string description() const;
    // JSON object with the keys xIdentity, m1Identity, kPadsG, password and sessionKey.
    std::string toJson() const;
    // Every key required; the error text says what is wrong.
    static Expected<SRPVariant, std::string> fromJson(std::string_view json);

    friend bool operator==(const SRPVariant&, const SRPVariant&) = default;
};

struct SRPError {
    enum class Kind {
        badIterations,  // iterations carries the count
        badGroup,
        badServerKey,
        badClientKey,
        serverProofMismatch,
        clientProofMismatch,
        kdfFailed,
        cancelled,  // the password stretching was cancelled
    };
    Kind kind = Kind::kdfFailed;
    std::uint64_t iterations = 0;

    static SRPError badIterationsError(std::uint64_t count) { return {Kind::badIterations, count}; }
    static SRPError of(Kind kind) { return {kind, 0}; }
    friend bool operator==(const SRPError&, const SRPError&) = default;
};

struct SRPMath {
    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;
    // Bytes from the system's secure random source (which never falls back to a weaker one).
    static Bytes random(std::size_t count);
    // False at once for different lengths; otherwise visits every byte.
    static bool constantTimeEqual(ByteView a, ByteView b);
    SRPMath() = delete;
};

class SRPClient {
public:
    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;

    struct Proof {
        Bytes M1;
        crypto::SecretBytes K;
        Bytes expectedM2;
    };

    // Succeeds when N and g (big-endian, leading zeros ignored) are the expected group's.
    static Expected<Done, SRPError> validateGroup(ByteView N, ByteView g, const SRPGroup& expected);

    // A is ready at once. Without a private key, a is 64 random bytes.
    SRPClient(SRPGroup group, SRPHash hash, SRPVariant variant, std::string username, std::string_view password,
              std::optional<ByteView> privateKey = std::nullopt);

    Expected<Proof, SRPError> respond(ByteView salt, ByteView serverPublicKey, std::uint64_t iterations,
                                      const std::atomic<bool>* cancel = nullptr) const;
    static Expected<Done, SRPError> verifyServer(ByteView M2, const Proof& proof);

    const SRPGroup& group() const { return group_; }
    const SRPVariant& variant() const { return variant_; }
    const Bytes& A() const { return A_; }

private:
    SRPGroup group_;
    SRPHash hash_;
    SRPVariant variant_;
    std::string username_;
    crypto::SecretBytes password_;
    BigUInt a_;
    Bytes A_;  // PAD(g^a mod N)
};

class SRPServer {
public:
    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;

    struct Verified {
        Bytes M2;
        crypto::SecretBytes K;
    };
    struct Identified {
        SRPVariant variant;
        Bytes M2;
        crypto::SecretBytes K;
    };

    static Expected<BigUInt, SRPError> verifier(const SRPGroup& group, SRPHash hash, const SRPVariant& variant,
                                                std::string_view username, std::string_view password, ByteView salt,
                                                std::uint64_t iterations, const std::atomic<bool>* cancel = nullptr);

    SRPServer(SRPGroup group, SRPHash hash, SRPVariant variant, std::string username, BigUInt verifier, Bytes salt,
              std::uint64_t iterations, std::optional<ByteView> privateKey = std::nullopt);

    Expected<Verified, SRPError> verify(ByteView A, ByteView M1) const;
    // The first of `among` that shares our x, k and password choices and matches M1; nothing when
    // none does.
    Expected<std::optional<Identified>, SRPError> identify(ByteView A, ByteView M1,
                                                           const std::vector<SRPVariant>& among) const;

    const SRPGroup& group() const { return group_; }
    const SRPVariant& variant() const { return variant_; }
    const Bytes& salt() const { return salt_; }
    std::uint64_t iterations() const { return iterations_; }
    const Bytes& B() const { return B_; }

private:
    Expected<crypto::SecretBytes, SRPError> sharedSecret(ByteView A) const;

    SRPGroup group_;
    SRPHash hash_;
    SRPVariant variant_;
    std::string username_;
    BigUInt v_;
    Bytes salt_;
    std::uint64_t iterations_;
    BigUInt b_;
    Bytes B_;  // PAD(B)
};

}  // namespace qm::rfb
