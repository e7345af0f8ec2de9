// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake of WireGuard: building and reading
// initiations and responses, and deriving the transport keys. Pure functions over the
// caller's state; no clocks, no I/O. Secrets live in SecretArray values and are wiped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/wg/tai64n.h"
#include "platform/crypto/crypto.h"

namespace quillmere_net::wg {

using Key32 = qm::crypto::Key32;
using Secret32 = qm::crypto::SecretKey32;

// The node's static key pair with the two hashes of its public key that mac1 and cookie
// replies addressed to it use.
struct StaticIdentity {
    Secret32 private_key;
    Key32 public_key{};
    Key32 mac1_key{};    // HASH("mac1----" || public key)
    Key32 cookie_key{};  // HASH("cookie--" || public key)

    static StaticIdentity from_private(const Key32& private_key);
};

// The keys of the remote side that this side's messages are checked with.
struct PeerKeys {
    Key32 public_key{};
    Key32 mac1_key{};
    Key32 cookie_key{};
    static PeerKeys from_public(const Key32& public_key);
};

// Transport keys that one completed handshake yields.
struct Keypair {
    Secret32 send;
    Secret32 receive;
    bool initiator = false;
    std::uint32_t local_index = 0;
    std::uint32_t remote_index = 0;
};

// What a verified initiation tells the responder.
struct InitiationFields {
    Key32 initiator_static{};
    Key32 initiator_ephemeral{};
    std::uint32_t sender = 0;
    Tai64n timestamp{};
    Key32 hash{};
    Secret32 chaining_key;
};

// Reads only the initiator's static key of an initiation, with the responder's private key:
// one Diffie-Hellman and one authenticated decryption. Used to find which peer sent it.
std::optional<Key32> read_initiator_static(const StaticIdentity& self,
                                           std::span<const std::uint8_t> initiation);

// Reads a whole initiation known to come from a peer whose static-static shared secret
// (DH(own private, peer public)) is `static_static`. nullopt when a tag fails or the static
// key is not `expected_peer`.
std::optional<InitiationFields> consume_initiation(const StaticIdentity& self,
                                                   const Key32& expected_peer,
                                                   const Secret32& static_static,
                                                   std::span<const std::uint8_t> initiation);

// Writes the response (without macs, which cookie.cpp adds) to `out` (response_size bytes)
// and returns the responder's keypair.
std::optional<Keypair> create_response(const InitiationFields& initiation,
                                       const Secret32& preshared, std::uint32_t local_index,
                                       std::span<std::uint8_t> out);

// The initiator's state between sending an initiation and reading its response.
class InitiatorHandshake {
public:
    // Writes an initiation (without macs) to `out` (initiation_size bytes). False only when
    // the peer's key is unusable (a small-order point).
    bool create(const StaticIdentity& self, const Key32& peer_public,
                const Secret32& static_static, std::uint32_t local_index,
                const Tai64n& timestamp, std::span<std::uint8_t> out);
    // Checks a response to this initiation (index already matched) and yields the keypair.
    std::optional<Keypair> consume_response(const StaticIdentity& self,
                                            const Secret32& preshared,
                                            std::span<const std::uint8_t> response) const;

    std::uint32_t local_index() const { return local_index_; }

private:
    Secret32 ephemeral_private_;
    Secret32 chaining_key_;
    Key32 hash_{};
    std::uint32_t local_index_ = 0;
};

}  // namespace quillmere_net::wg
