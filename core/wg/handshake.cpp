/*
 * Runs both sides of the handshake as one chain of hashes and key derivations. Each step feeds a
 * running hash and a chaining key, and every seal authenticates the hash so far, so initiator and
 * responder must mix the same values in the same order or the next tag fails. The initiator keeps
 * its state in InitiatorHandshake between create and consume_response. The responder's state
 * travels in InitiationFields from consume_initiation to create_response. Both sides end by
 * splitting the chaining key into two transport keys.
 */
#include "core/wg/handshake.h"

#include <cstring>

#include "core/wg/messages.h"
#include "platform/bytes/byte_order.h"

namespace quillmere_net::wg {

namespace c = qm::crypto;

namespace {

constexpr char construction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char identifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr char label_mac1[] = "mac1----";
constexpr char label_cookie[] = "cookie--";

// Callers pass the length without the terminating zero (sizeof - 1, or 8 for the mac labels);
// hashing that zero too would give keys no peer agrees with.
c::ByteView text(const char* s, std::size_t n) {
    return {reinterpret_cast<const std::uint8_t*>(s), n};
}

// The chaining key and hash every handshake starts from.
struct InitialState {
    Key32 chaining_key;
    Key32 hash;
};

const InitialState& initial_state() {
    // Computed on first use and constant afterwards; the language makes this initialisation safe
    // when several threads arrive at once.
    static const InitialState state = [] {
        InitialState s;
        s.chaining_key = c::blake2s_256(text(construction, sizeof construction - 1));
        s.hash = c::blake2s_256({s.chaining_key, text(identifier, sizeof identifier - 1)});
        return s;
    }();
    return state;
}

// The old hash goes in ahead of the data, so the result depends on everything mixed before and on
// its order.
void mix_hash(Key32& hash, c::ByteView data) { hash = c::blake2s_256({hash, data}); }

// HKDF over HMAC-BLAKE2s with one, two or three outputs. The first output replaces the
// chaining key; `second` and `third` receive the others when given.
void kdf(Secret32& chaining_key, c::ByteView input, Secret32* second = nullptr,
         Secret32* third = nullptr) {
    // The old chaining key is the HMAC key and the input is the message. An empty input is valid:
    // the final split into transport keys uses one.
    Secret32 prk(c::hmac_blake2s(chaining_key.view(), {input}));
    const std::uint8_t one = 1, two = 2, three = 3;
    Secret32 t1(c::hmac_blake2s(prk.view(), {c::ByteView(&one, 1)}));
    // Each output is the HMAC of the previous output and a counter byte, so the third needs the
    // second even when the caller did not ask for it. Asking for more outputs never changes the
    // earlier ones.
    if (second != nullptr || third != nullptr) {
        Secret32 t2(c::hmac_blake2s(prk.view(), {t1.view(), c::ByteView(&two, 1)}));
        if (third != nullptr)
            third->bytes() = c::hmac_blake2s(prk.view(), {t2.view(), c::ByteView(&three, 1)});
        if (second != nullptr) second->bytes() = t2.bytes();
    }
    chaining_key.bytes() = t1.bytes();
}

// A fixed nonce is sound here only because every key seals a single message: a fresh `key` is
// derived before each seal. Sealing twice under one key would need another nonce.
constexpr std::uint8_t zero_nonce[c::chacha_nonce_size] = {};

// DH with the small-order check: false when the shared secret would be all zero.
bool dh(const Secret32& secret, const Key32& peer, Secret32& out) {
    auto shared = c::x25519(secret.bytes(), peer);
    // On failure `out` keeps its old value, so callers must stop there and not go on to derive
    // from it.
    if (!shared) return false;
    out.bytes() = *shared;
    c::wipe(shared->data(), shared->size());
    return true;
}

// The part of reading an initiation that needs only the responder's keys: the ephemeral
// mixing and the decryption of the initiator's static key.
struct StaticStage {
    // Hash and chaining key as they stand after the encrypted static key, ready for the timestamp
    // step.
    Secret32 chaining_key;
    Key32 hash{};
    Key32 initiator_static{};
    Key32 initiator_ephemeral{};
};

std::optional<StaticStage> open_static(const StaticIdentity& self,
                                       std::span<const std::uint8_t> msg) {
    // The exact size makes the fixed offsets below valid, and also those consume_initiation reads
    // after this returns.
    if (msg.size() != initiation_size) return std::nullopt;
    StaticStage st;
    st.chaining_key.bytes() = initial_state().chaining_key;
    st.hash = initial_state().hash;
    // The initiator mixes the same key as `peer_public`, so an initiation made for another
    // responder does not open here.
    mix_hash(st.hash, self.public_key);
    std::memcpy(st.initiator_ephemeral.data(), msg.data() + initiation_field::ephemeral, 32);
    kdf(st.chaining_key, st.initiator_ephemeral);
    mix_hash(st.hash, st.initiator_ephemeral);
    Secret32 shared, key;
    if (!dh(self.private_key, st.initiator_ephemeral, shared)) return std::nullopt;
    kdf(st.chaining_key, shared.view(), &key);
    // 48 bytes: the 32-byte key and its 16-byte tag.
    const c::ByteView sealed(msg.data() + initiation_field::encrypted_static, 48);
    if (!c::chacha20poly1305_open(st.initiator_static.data(), key.bytes(), zero_nonce, st.hash,
                                  sealed))
        return std::nullopt;
    // The ciphertext is mixed in, and only after opening, because the tag was made over the hash
    // as it stood before.
    mix_hash(st.hash, sealed);
    return st;
}

}  // namespace

StaticIdentity StaticIdentity::from_private(const Key32& private_key) {
    StaticIdentity id;
    id.private_key.bytes() = private_key;
    id.public_key = c::x25519_public(private_key);
    id.mac1_key = c::blake2s_256({text(label_mac1, 8), id.public_key});
    id.cookie_key = c::blake2s_256({text(label_cookie, 8), id.public_key});
    return id;
}

PeerKeys PeerKeys::from_public(const Key32& public_key) {
    PeerKeys k;
    k.public_key = public_key;
    k.mac1_key = c::blake2s_256({text(label_mac1, 8), public_key});
    k.cookie_key = c::blake2s_256({text(label_cookie, 8), public_key});
    return k;
}

std::optional<Key32> read_initiator_static(const StaticIdentity& self,
                                           std::span<const std::uint8_t> initiation) {
    auto st = open_static(self, initiation);
    if (!st) return std::nullopt;
    // So far this key is only a claim: sealing it took nothing but our public key and a fresh
    // ephemeral. The timestamp step in consume_initiation is what ties it to its private key.
    return st->initiator_static;
}

std::optional<InitiationFields> consume_initiation(const StaticIdentity& self,
                                                   const Key32& expected_peer,
                                                   const Secret32& static_static,
                                                   std::span<const std::uint8_t> msg) {
    auto st = open_static(self, msg);
    // Checked before `static_static` is used, since that secret belongs to `expected_peer` alone.
    if (!st || !c::equal_constant_time(st->initiator_static, expected_peer)) return std::nullopt;
    Secret32 key;
    kdf(st->chaining_key, static_static.view(), &key);
    InitiationFields f;
    // 28 bytes: a 12-byte timestamp and a 16-byte tag. The key depends on the static-static
    // secret, so a good tag shows the sender holds it. The timestamp is returned without being
    // compared to earlier ones.
    const c::ByteView sealed(msg.data() + initiation_field::encrypted_timestamp, 28);
    if (!c::chacha20poly1305_open(f.timestamp.data(), key.bytes(), zero_nonce, st->hash, sealed))
        return std::nullopt;
    mix_hash(st->hash, sealed);
    f.initiator_static = st->initiator_static;
    f.initiator_ephemeral = st->initiator_ephemeral;
    f.sender = qm::bytes::le32(msg.data() + initiation_field::sender);
    f.hash = st->hash;
    f.chaining_key = st->chaining_key;
    return f;
}

std::optional<Keypair> create_response(const InitiationFields& in, const Secret32& preshared,
                                       std::uint32_t local_index, std::span<std::uint8_t> out) {
    if (out.size() < response_size) return std::nullopt;
    // Works on copies, so `in` is unchanged whether or not this succeeds.
    Secret32 chaining_key = in.chaining_key;
    Key32 hash = in.hash;
    Secret32 ephemeral(c::x25519_generate());
    const Key32 ephemeral_public = c::x25519_public(ephemeral.bytes());

    // Clears the mac fields too, which are filled in later.
    std::memset(out.data(), 0, response_size);
    qm::bytes::putLe32(out.data(), static_cast<std::uint32_t>(MessageType::response));
    qm::bytes::putLe32(out.data() + response_field::sender, local_index);
    qm::bytes::putLe32(out.data() + response_field::receiver, in.sender);
    std::memcpy(out.data() + response_field::ephemeral, ephemeral_public.data(), 32);

    kdf(chaining_key, ephemeral_public);
    mix_hash(hash, ephemeral_public);
    Secret32 shared;
    // Ephemeral-ephemeral first, then ephemeral-static; consume_response repeats this order.
    if (!dh(ephemeral, in.initiator_ephemeral, shared)) return std::nullopt;
    kdf(chaining_key, shared.view());
    if (!dh(ephemeral, in.initiator_static, shared)) return std::nullopt;
    kdf(chaining_key, shared.view());
    Secret32 tau, key;
    // The preshared key changes both the hash (through `tau`) and the sealing key, so a mismatch
    // shows up as a failed tag at the initiator.
    kdf(chaining_key, preshared.view(), &tau, &key);
    mix_hash(hash, tau.view());
    // Nothing is encrypted: the output is just the 16-byte tag confirming the whole exchange.
    c::chacha20poly1305_seal(out.data() + response_field::encrypted_nothing, key.bytes(),
                             zero_nonce, hash, {});
    mix_hash(hash, c::ByteView(out.data() + response_field::encrypted_nothing, 16));

    Keypair kp;
    Secret32 first = chaining_key;
    // The first output replaces `first`, the second goes to `kp.send`. The initiator assigns them
    // the other way round, so each side's send key is the other's receive key.
    kdf(first, {}, &kp.send);
    kp.receive = first;
    kp.initiator = false;
    kp.local_index = local_index;
    kp.remote_index = in.sender;
    return kp;
}

bool InitiatorHandshake::create(const StaticIdentity& self, const Key32& peer_public,
                                const Secret32& static_static, std::uint32_t local_index,
                                const Tai64n& timestamp, std::span<std::uint8_t> out) {
    if (out.size() < initiation_size) return false;
    // Starting again replaces the saved state, so a response to an earlier initiation no longer
    // verifies.
    local_index_ = local_index;
    chaining_key_.bytes() = initial_state().chaining_key;
    hash_ = initial_state().hash;
    mix_hash(hash_, peer_public);

    ephemeral_private_.bytes() = c::x25519_generate();
    const Key32 ephemeral_public = c::x25519_public(ephemeral_private_.bytes());
    std::memset(out.data(), 0, initiation_size);
    qm::bytes::putLe32(out.data(), static_cast<std::uint32_t>(MessageType::initiation));
    qm::bytes::putLe32(out.data() + initiation_field::sender, local_index);
    std::memcpy(out.data() + initiation_field::ephemeral, ephemeral_public.data(), 32);
    kdf(chaining_key_, ephemeral_public);
    mix_hash(hash_, ephemeral_public);

    Secret32 shared, key;
    if (!dh(ephemeral_private_, peer_public, shared)) return false;
    kdf(chaining_key_, shared.view(), &key);
    std::uint8_t* sealed_static = out.data() + initiation_field::encrypted_static;
    c::chacha20poly1305_seal(sealed_static, key.bytes(), zero_nonce, hash_, self.public_key);
    mix_hash(hash_, c::ByteView(sealed_static, 48));

    // Replaces `key` for the second seal; the static-static secret comes ready-made from the
    // caller, saving a Diffie-Hellman.
    kdf(chaining_key_, static_static.view(), &key);
    std::uint8_t* sealed_time = out.data() + initiation_field::encrypted_timestamp;
    c::chacha20poly1305_seal(sealed_time, key.bytes(), zero_nonce, hash_, timestamp);
    mix_hash(hash_, c::ByteView(sealed_time, 28));
    return true;
}

std::optional<Keypair> InitiatorHandshake::consume_response(
    const StaticIdentity& self, const Secret32& preshared,
    std::span<const std::uint8_t> msg) const {
    if (msg.size() != response_size) return std::nullopt;
    // Copies keep the saved state intact: after a response that fails, the right one can still be
    // accepted.
    Secret32 chaining_key = chaining_key_;
    Key32 hash = hash_;
    Key32 responder_ephemeral;
    std::memcpy(responder_ephemeral.data(), msg.data() + response_field::ephemeral, 32);
    kdf(chaining_key, responder_ephemeral);
    mix_hash(hash, responder_ephemeral);
    Secret32 shared;
    if (!dh(ephemeral_private_, responder_ephemeral, shared)) return std::nullopt;
    kdf(chaining_key, shared.view());
    if (!dh(self.private_key, responder_ephemeral, shared)) return std::nullopt;
    kdf(chaining_key, shared.view());
    Secret32 tau, key;
    kdf(chaining_key, preshared.view(), &tau, &key);
    mix_hash(hash, tau.view());
    const c::ByteView sealed(msg.data() + response_field::encrypted_nothing, 16);
    // The sealed part is only a tag, so no plaintext is written; the byte just provides a valid
    // pointer.
    std::uint8_t nothing[1];
    if (!c::chacha20poly1305_open(nothing, key.bytes(), zero_nonce, hash, sealed))
        return std::nullopt;

    Keypair kp;
    Secret32 first = chaining_key;
    kdf(first, {}, &kp.receive);
    kp.send = first;
    kp.initiator = true;
    kp.local_index = local_index_;
    kp.remote_index = qm::bytes::le32(msg.data() + response_field::sender);
    return kp;
}

}  // namespace quillmere_net::wg
