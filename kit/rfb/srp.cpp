/*
 * Computes both sides of an SRP-6a login, in which a password is proved without being sent. The
 * client makes A when constructed; respond then turns the server's salt, B and iteration count
 * into M1, a session key and the M2 to expect, which verifyServer compares with the server's
 * answer. The server makes B from a stored verifier and checks M1 through verify or identify,
 * which return M2 and the same key. Both sides share the helpers for x, k, the proof prefix and
 * the session key, so a change to one of these alters both sides together. Numbers are hashed as
 * big-endian bytes, and whether they are padded to the prime's length is part of the protocol.
 */
#include "kit/rfb/srp.h"

#include <algorithm>

#include "kit/wire/wire_reader.h"
#include "platform/crypto/digests.h"
#include "platform/crypto/pbkdf2.h"

namespace qm::rfb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The count comes with the server's challenge, so this bounds how long a client can be kept
// stretching the password.
constexpr std::uint64_t kMaxIterations = 20'000'000;

const char* const kPrime1024 =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
    "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
    "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3";

// 1,024 hex digits, so byteLength becomes 512. A lost or added digit changes the padding as well
// as the number.
const char* const kPrime4096 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8DBBBC2DB04DE8EF92E8EFC141FBECAA6"
    "287C59474E6BC05D99B2964FA090C3A2233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";

// Hashes the pieces one after another, with no separators or lengths between them, so their order
// and padding must match the peer's. The result has 20 bytes for SHA-1 and 64 for SHA-512. The
// pieces are views: a temporary vector in the braces lives until the calling expression ends,
// after the digest is done.
Bytes H(SRPHash hash, std::initializer_list<ByteView> pieces) {
    if (hash == SRPHash::sha1) {
        const auto d = crypto::sha1(pieces);
        return Bytes(d.begin(), d.end());
    }
    const auto d = crypto::sha512(pieces);
    return Bytes(d.begin(), d.end());
}

Bytes utf8(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An empty identity adds no bytes, but computeX still hashes the colon after it.
Bytes identityBytes(SRPVariant::Identity identity, const std::string& username) {
    return identity == SRPVariant::Identity::username ? utf8(username) : Bytes{};
}

// The password bytes hashed into x.
Expected<crypto::SecretBytes, SRPError> passwordInput(const SRPVariant::PasswordInput& input, ByteView password,
                                                      ByteView salt, std::uint64_t iterations,
                                                      const std::atomic<bool>* cancel) {
    // Raw input returns before the range check, so its iteration count has no effect.
    if (input.kind == SRPVariant::PasswordInput::Kind::raw) return crypto::SecretBytes(password);
    if (iterations < 1 || iterations > kMaxIterations) return unexpected(SRPError::badIterationsError(iterations));
    // Refused before the cast to size_t, which would turn a negative length into a huge one.
    if (input.dkLen <= 0) return unexpected(SRPError::of(SRPError::Kind::kdfFailed));
    crypto::SecretBytes out(static_cast<std::size_t>(input.dkLen));
    switch (crypto::pbkdf2_hmac_sha512(password, salt, iterations, std::span(out.data(), out.size()), cancel)) {
    case crypto::Pbkdf2Result::ok: return out;
    // Kept apart from kdfFailed so the caller can tell its own cancel request from a real failure.
    case crypto::Pbkdf2Result::cancelled: return unexpected(SRPError::of(SRPError::Kind::cancelled));
    case crypto::Pbkdf2Result::failed: break;
    }
    return unexpected(SRPError::of(SRPError::Kind::kdfFailed));
}

// x = H(salt, H(identity ":" p)), where p is the raw or stretched password. With an empty identity
// and dkLen 128 the inner hash covers 129 bytes. respond and SRPServer::verifier both come through
// here, and a login succeeds only if they reach the same x.
Expected<BigUInt, SRPError> computeX(SRPHash hash, const SRPVariant& variant, const std::string& username,
                                     ByteView password, ByteView salt, std::uint64_t iterations,
                                     const std::atomic<bool>* cancel) {
    auto p = passwordInput(variant.password, password, salt, iterations, cancel);
    if (!p) return unexpected(p.error());
    static const std::uint8_t colon[1] = {':'};
    const Bytes ix = identityBytes(variant.xIdentity, username);
    const Bytes inner = H(hash, {ix, colon, p->view()});
    return BigUInt::fromBigEndian(H(hash, {salt, inner}));
}

// k = H(PAD(N), g). For the 4096-bit group, padG hashes g as 511 zero bytes and 05, otherwise as
// the single byte 05, which gives unrelated values of k. Callers reduce the result modulo N.
BigUInt computeK(const SRPGroup& group, SRPHash hash, bool padG) {
    const Bytes n = group.N.bigEndianBytes(static_cast<std::size_t>(group.byteLength));
    const Bytes g = padG ? group.g.bigEndianBytes(static_cast<std::size_t>(group.byteLength))
                         : group.g.minimalBigEndianBytes();
    return BigUInt::fromBigEndian(H(hash, {n, g}));
}

// H(PAD(N)) xor H(MIN(g)), then H(identity).
Bytes proofPrefix(const SRPGroup& group, SRPHash hash, const Bytes& identity) {
    Bytes hn = H(hash, {group.N.bigEndianBytes(static_cast<std::size_t>(group.byteLength))});
    // g is unpadded here whatever kPadsG says; that flag affects k alone.
    const Bytes hg = H(hash, {group.g.minimalBigEndianBytes()});
    // Both digests come from the same hash, so their lengths match. With SHA-512 the whole prefix
    // is 128 bytes, as an empty identity still hashes to 64.
    for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
    const Bytes hi = H(hash, {identity});
    hn.insert(hn.end(), hi.begin(), hi.end());
    return hn;
}

// Turns the shared number S into the session key. hashPaddedS and hashS differ only when S has
// leading zero bytes, roughly one login in 256, so a wrong choice between them can pass many
// tests.
crypto::SecretBytes sessionKey(SRPVariant::SessionKey kind, SRPHash hash, const SRPGroup& group, const BigUInt& S) {
    switch (kind) {
    case SRPVariant::SessionKey::hashPaddedS: {
        const crypto::SecretBytes s(S.bigEndianBytes(static_cast<std::size_t>(group.byteLength)));
        return crypto::SecretBytes(H(hash, {s.view()}));
    }
    case SRPVariant::SessionKey::hashS: {
        const crypto::SecretBytes s(S.minimalBigEndianBytes());
        return crypto::SecretBytes(H(hash, {s.view()}));
    }
    case SRPVariant::SessionKey::interleave: {
        // RFC 2945's interleaved hash: halves of even and odd bytes, hashed and woven together.
        Bytes s = S.minimalBigEndianBytes();
        auto start = std::find_if(s.begin(), s.end(), [](std::uint8_t b) { return b != 0; });
        std::size_t offset = static_cast<std::size_t>(start - s.begin());
        // The two halves must be equally long, so an odd count loses its first byte too. 01 02 03
        // 04 05 becomes 02 03 04 05, with 02 04 as even and 03 05 as odd.
        if ((s.size() - offset) % 2 == 1) ++offset;
        Bytes even, odd;
        for (std::size_t i = offset; i < s.size(); ++i) ((i - offset) % 2 == 0 ? even : odd).push_back(s[i]);
        const Bytes he = H(hash, {even});
        const Bytes ho = H(hash, {odd});
        Bytes k;
        // Alternating bytes of the two digests make the key twice as long as the hash: 40 bytes
        // with SHA-1, 128 with SHA-512.
        for (std::size_t i = 0; i < he.size(); ++i) {
            k.push_back(he[i]);
            k.push_back(ho[i]);
        }
        // These plain vectors hold S and its halves, so they are overwritten once hashed; k
        // follows after key has been built from it.
        crypto::wipe(s.data(), s.size());
        crypto::wipe(even.data(), even.size());
        crypto::wipe(odd.data(), odd.size());
        crypto::SecretBytes key(k);
        crypto::wipe(k.data(), k.size());
        return key;
    }
    }
    // Reached only for a value outside the enumeration.
    return {};
}

// Gives the secret exponent a or b. A given value is taken as it is, big-endian, which makes a
// login repeatable; otherwise 64 random bytes give up to 512 bits.
BigUInt privateValue(std::optional<ByteView> given) {
    if (given) return BigUInt::fromBigEndian(*given);
    Bytes bytes = SRPMath::random(64);
    BigUInt value = BigUInt::fromBigEndian(bytes);
    crypto::wipe(bytes.data(), bytes.size());
    return value;
}

// The groups' primes are odd; a hand-made group with an even prime gets the context of 3, so its
// numbers are meaningless and no proof can match, but nothing breaks.
std::shared_ptr<const Montgomery64> contextOf(const SRPGroup& group) {
    if (auto cached = Montgomery64::cached(group.N)) return cached;
    return Montgomery64::cached(BigUInt(3));
}

}  // namespace

// ---- SRPGroup ----

SRPGroup::SRPGroup(std::string_view primeHex, std::uint64_t generator) : g(generator) {
    // byteLength follows the text and not the number's size, so leading zero digits in the text
    // widen all padding in this group.
    const Bytes prime = wire::bytesFromHex(primeHex);
    N = BigUInt::fromBigEndian(prime);
    byteLength = static_cast<int>(prime.size());
}

const SRPGroup& SRPGroup::rfc5054_1024() {
    // Built on first use, and C++ makes that initialization thread-safe. The reference stays valid
    // until the program's static objects are destroyed.
    static const SRPGroup group(kPrime1024, 2);
    return group;
}

const SRPGroup& SRPGroup::rfc5054_4096() {
    static const SRPGroup group(kPrime4096, 5);
    return group;
}

std::string_view rawValue(SRPHash hash) { return hash == SRPHash::sha1 ? "sha1" : "sha512"; }

// The inverse of rawValue. The match is exact, so "SHA1" gives nothing.
std::optional<SRPHash> srpHashFromRaw(std::string_view raw) {
    if (raw == "sha1") return SRPHash::sha1;
    if (raw == "sha512") return SRPHash::sha512;
    return std::nullopt;
}

// ---- SRPVariant ----

const std::vector<SRPVariant>& SRPVariant::candidates() {
    using I = Identity;
    using K = SessionKey;
    // The columns are xIdentity, m1Identity, kPadsG, password and sessionKey. Order matters, since
    // identify returns the first match: when S has no leading zero byte, the first and fifth
    // entries give the same proof and the first is reported.
    static const std::vector<SRPVariant> list = {
        {I::empty, I::empty, true, PasswordInput::pbkdf2SHA512(128), K::hashPaddedS},
        {I::empty, I::username, true, PasswordInput::pbkdf2SHA512(128), K::hashPaddedS},
        {I::username, I::username, true, PasswordInput::pbkdf2SHA512(128), K::hashPaddedS},
        {I::username, I::empty, true, PasswordInput::pbkdf2SHA512(128), K::hashPaddedS},
        {I::empty, I::empty, true, PasswordInput::pbkdf2SHA512(128), K::hashS},
        {I::empty, I::empty, true, PasswordInput::pbkdf2SHA512(128), K::interleave},
        {I::empty, I::empty, false, PasswordInput::pbkdf2SHA512(128), K::hashPaddedS},
        {I::empty, I::empty, true, PasswordInput::pbkdf2SHA512(64), K::hashPaddedS},
    };
    return list;
}

// ---- SRPMath ----

SRPMath::Bytes SRPMath::random(std::size_t count) {
    Bytes out(count);
    crypto::random_bytes(out);
    return out;
}

bool SRPMath::constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // Differences are gathered with OR and there is no early exit, so the running time does not
    // tell how many leading bytes matched. Two empty inputs count as equal.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// ---- SRPClient ----

Expected<Done, SRPError> SRPClient::validateGroup(ByteView N, ByteView g, const SRPGroup& expected) {
    // Compares numbers, so 00 05 equals 5. Neither the constructor nor respond calls this; respond
    // computes in the client's own group whatever the server announced.
    if (BigUInt::fromBigEndian(N) != expected.N || BigUInt::fromBigEndian(g) != expected.g) {
        return unexpected(SRPError::of(SRPError::Kind::badGroup));
    }
    return Done{};
}

SRPClient::SRPClient(SRPGroup group, SRPHash hash, SRPVariant variant, std::string username,
                     std::string_view password, std::optional<ByteView> privateKey)
    : group_(std::move(group)),
      hash_(hash),
      variant_(variant),
      username_(std::move(username)),
      password_(ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size())),
      a_(privateValue(privateKey)) {
    // Needs group_ and a_, which the initializer list has already set. A_ is stored padded,
    // because that is the form hashed into u, M1 and M2.
    A_ = BigUInt::modPowMontgomery(group_.g, a_, *contextOf(group_)).bigEndianBytes(static_cast<std::size_t>(group_.byteLength));
}

Expected<SRPClient::Proof, SRPError> SRPClient::respond(ByteView salt, ByteView serverPublicKey,
                                                        std::uint64_t iterations,
                                                        const std::atomic<bool>* cancel) const {
    // ctx refers into the object that holder keeps alive, so holder must stay in scope for all the
    // arithmetic below.
    const auto holder = contextOf(group_);
    const Montgomery64& ctx = *holder;
    const auto L = static_cast<std::size_t>(group_.byteLength);
    // Reducing first makes 0, N and 2N all fail the zero test. SRP requires the client to stop
    // when B is 0 modulo N.
    const BigUInt B = BigUInt::fromBigEndian(serverPublicKey) % group_.N;
    if (B.isZero()) return unexpected(SRPError::of(SRPError::Kind::badServerKey));
    const Bytes paddedB = B.bigEndianBytes(L);
    // u ties the secret to both public keys. Both sides hash the padded forms in the order A, B;
    // dropping a leading zero on one side would change u.
    const BigUInt u = BigUInt::fromBigEndian(H(hash_, {A_, paddedB}));
    if (u.isZero()) return unexpected(SRPError::of(SRPError::Kind::badServerKey));

    // The slow step comes after the checks on B and u, so a bad server key is reported without
    // stretching the password.
    auto x = computeX(hash_, variant_, username_, password_.view(), salt, iterations, cancel);
    if (!x) return unexpected(x.error());
    const BigUInt k = computeK(group_, hash_, variant_.kPadsG) % group_.N;
    const BigUInt gx = BigUInt::modPowMontgomery(group_.g, *x, ctx);
    // Removes k·g^x from B = k·v + g^b, which leaves g^b when the password is right. subMod keeps
    // the difference in range when B is the smaller number. Small numbers with k and u simply
    // chosen: N = 23, g = 5, k = 3, x = 6, b = 3 give g^x = 8 and B = 3·8 + 10 = 11 modulo 23, and
    // the base is 11 - 1 = 10.
    const BigUInt base = BigUInt::subMod(B, BigUInt::mulModMontgomery(k, gx, ctx), group_.N);
    // The exponent is left as a full integer; reducing it modulo N would give a wrong power,
    // because exponents repeat modulo N - 1. Continuing the example with a = 4 and u = 2, it is 4
    // + 2·6 = 16, and 10^16 modulo 23 is 4.
    const BigUInt S = BigUInt::modPowMontgomery(base, a_ + u * *x, ctx);

    Proof proof;
    // The order is fixed: both proofs hash K, and the expected M2 also hashes M1.
    proof.K = sessionKey(variant_.sessionKey, hash_, group_, S);
    const Bytes prefix = proofPrefix(group_, hash_, identityBytes(variant_.m1Identity, username_));
    proof.M1 = H(hash_, {prefix, salt, A_, paddedB, proof.K.view()});
    proof.expectedM2 = H(hash_, {A_, proof.M1, proof.K.view()});
    return proof;
}

Expected<Done, SRPError> SRPClient::verifyServer(ByteView M2, const Proof& proof) {
    // Until this succeeds, the client has no evidence that the server knows the verifier, so
    // proof.K should not be relied on before.
    if (!SRPMath::constantTimeEqual(M2, proof.expectedM2)) {
        return unexpected(SRPError::of(SRPError::Kind::serverProofMismatch));
    }
    return Done{};
}

// ---- SRPServer ----

Expected<BigUInt, SRPError> SRPServer::verifier(const SRPGroup& group, SRPHash hash, const SRPVariant& variant,
                                                std::string_view username, std::string_view password, ByteView salt,
                                                std::uint64_t iterations, const std::atomic<bool>* cancel) {
    const ByteView pw(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    // The verifier is g^x mod N. It fits only a server built with the same group, hash, salt,
    // iteration count, user name and x and password choices; m1Identity, kPadsG and sessionKey do
    // not enter it.
    auto x = computeX(hash, variant, std::string(username), pw, salt, iterations, cancel);
    if (!x) return unexpected(x.error());
    return BigUInt::modPowMontgomery(group.g, *x, *contextOf(group));
}

SRPServer::SRPServer(SRPGroup group, SRPHash hash, SRPVariant variant, std::string username, BigUInt verifier,
                     Bytes salt, std::uint64_t iterations, std::optional<ByteView> privateKey)
    : group_(std::move(group)),
      hash_(hash),
      variant_(variant),
      username_(std::move(username)),
      v_(std::move(verifier)),
      salt_(std::move(salt)),
      iterations_(iterations),
      b_(privateValue(privateKey)) {
    // Computes B = (k·v + g^b) mod N once, so later proofs are checked against the same challenge.
    // iterations_ takes no part in the arithmetic; it is kept for the caller to send along with
    // the salt.
    const auto holder = contextOf(group_);
    const Montgomery64& ctx = *holder;
    const BigUInt k = computeK(group_, hash_, variant_.kPadsG) % group_.N;
    const BigUInt kv = BigUInt::mulModMontgomery(k, v_ % group_.N, ctx);
    const BigUInt B = (kv + BigUInt::modPowMontgomery(group_.g, b_, ctx)) % group_.N;
    B_ = B.bigEndianBytes(static_cast<std::size_t>(group_.byteLength));
}

Expected<crypto::SecretBytes, SRPError> SRPServer::sharedSecret(ByteView A) const {
    const auto holder = contextOf(group_);
    const Montgomery64& ctx = *holder;
    const BigUInt reduced = BigUInt::fromBigEndian(A) % group_.N;
    // With A equal to 0 modulo N, S would be 0 whatever the password, so anyone could compute the
    // key.
    if (reduced.isZero()) return unexpected(SRPError::of(SRPError::Kind::badClientKey));
    const BigUInt u = BigUInt::fromBigEndian(
        H(hash_, {reduced.bigEndianBytes(static_cast<std::size_t>(group_.byteLength)), B_}));
    if (u.isZero()) return unexpected(SRPError::of(SRPError::Kind::badClientKey));
    // S = (A·v^u)^b, the same number the client reaches from x. In the example from respond, A =
    // 5^4 = 4 and v = 8, so v^u = 18, the base is 4·18 = 3 modulo 23, and 3^3 = 4.
    const BigUInt base = BigUInt::mulModMontgomery(reduced, BigUInt::modPowMontgomery(v_, u, ctx), ctx);
    const BigUInt S = BigUInt::modPowMontgomery(base, b_, ctx);
    return crypto::SecretBytes(S.bigEndianBytes(static_cast<std::size_t>(group_.byteLength)));
}

Expected<SRPServer::Verified, SRPError> SRPServer::verify(ByteView A, ByteView M1) const {
    // The server's own variant passes identify's filter, so an empty result here means that M1 did
    // not match.
    auto found = identify(A, M1, {variant_});
    if (!found) return unexpected(found.error());
    if (!found->has_value()) return unexpected(SRPError::of(SRPError::Kind::clientProofMismatch));
    return Verified{std::move((*found)->M2), std::move((*found)->K)};
}

Expected<std::optional<SRPServer::Identified>, SRPError> SRPServer::identify(
    ByteView A, ByteView M1, const std::vector<SRPVariant>& among) const {
    auto secret = sharedSecret(A);
    if (!secret) return unexpected(secret.error());
    // S is computed once for all candidates: those that pass the filter can differ only in
    // m1Identity and sessionKey, which come into play after S. For a default server, four of the
    // eight entries in candidates() get that far.
    const BigUInt S = BigUInt::fromBigEndian(secret->view());
    const Bytes paddedA = BigUInt::fromBigEndian(A).bigEndianBytes(static_cast<std::size_t>(group_.byteLength));
    for (const SRPVariant& candidate : among) {
        // x, k and the password input are baked into the verifier and B: only variants that share
        // them can match.
        if (candidate.xIdentity != variant_.xIdentity || candidate.kPadsG != variant_.kPadsG ||
            !(candidate.password == variant_.password)) {
            continue;
        }
        crypto::SecretBytes K = sessionKey(candidate.sessionKey, hash_, group_, S);
        const Bytes prefix = proofPrefix(group_, hash_, identityBytes(candidate.m1Identity, username_));
        const Bytes expected = H(hash_, {prefix, salt_, paddedA, B_, K.view()});
        if (SRPMath::constantTimeEqual(expected, M1)) {
            // M1 has just matched, so hashing the received bytes gives the same M2 that the client
            // worked out in respond.
            Bytes M2 = H(hash_, {paddedA, M1, K.view()});
            return std::optional<Identified>(Identified{candidate, std::move(M2), std::move(K)});
        }
    }
    // No match is a successful but empty result, also for an empty list; errors are kept for an
    // unusable A.
    return std::optional<Identified>();
}

}  // namespace qm::rfb
