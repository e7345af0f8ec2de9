#include <cstring>

#include "core/paths/candidates.h"
#include "platform/bytes/byte_order.h"
#include "platform/crypto/crypto.h"

namespace quillmere_net::candidates {

namespace {
// Fixed on every node: binds the probe key to this use of the pair's shared secret.
constexpr char probe_label[] = "quillmere probe v1";
static_assert(sizeof(probe_label) - 1 == 18);
}  // namespace

Tag mac(const Key32& key, std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, 32> digest{};
    qm::crypto::blake2s(digest, message, key);
    Tag tag{};
    std::memcpy(tag.data(), digest.data(), 16);
    return tag;
}

Key32 probe_key(const Key32& own_private, const Key32& peer_public) {
    auto shared = qm::crypto::x25519(own_private, peer_public);
    Key32 secret = shared.value_or(Key32{});
    auto digest = qm::crypto::blake2s_256(
        {std::span(reinterpret_cast<const std::uint8_t*>(probe_label), 18), std::span(secret)});
    qm::crypto::wipe(secret.data(), secret.size());
    if (shared) qm::crypto::wipe(shared->data(), shared->size());
    Key32 out{};
    std::memcpy(out.data(), digest.data(), 32);
    return out;
}

std::array<std::uint8_t, probe_size> encode_probe(const Key32& own_public, const Nonce& nonce,
                                                  const Key32& key) {
    std::array<std::uint8_t, probe_size> out{};
    out[0] = probe_type;
    std::memcpy(out.data() + 1, own_public.data(), 32);
    std::memcpy(out.data() + 33, nonce.data(), 8);
    auto tag = mac(key, std::span(out.data(), 41));
    std::memcpy(out.data() + 41, tag.data(), 16);
    return out;
}

std::optional<Nonce> verify_probe(std::span<const std::uint8_t> d, const Key32& key) {
    if (d.size() != probe_size || d[0] != probe_type) return std::nullopt;
    auto tag = mac(key, d.first(41));
    if (!qm::crypto::equal_constant_time(tag, d.subspan(41, 16))) return std::nullopt;
    Nonce n{};
    std::memcpy(n.data(), d.data() + 33, 8);
    return n;
}

Nonce stamped_nonce(std::uint32_t unix_seconds, std::uint32_t serial) {
    return {stamped_nonce_marker,
            static_cast<std::uint8_t>(unix_seconds >> 24),
            static_cast<std::uint8_t>(unix_seconds >> 16),
            static_cast<std::uint8_t>(unix_seconds >> 8),
            static_cast<std::uint8_t>(unix_seconds),
            static_cast<std::uint8_t>(serial >> 16),
            static_cast<std::uint8_t>(serial >> 8),
            static_cast<std::uint8_t>(serial)};
}

std::optional<std::uint32_t> nonce_stamp(const Nonce& nonce) {
    if (nonce[0] != stamped_nonce_marker) return std::nullopt;
    return qm::bytes::be32(nonce.data() + 1);
}

std::vector<std::uint8_t> encode_ack(const Key32& own_public, const Nonce& nonce,
                                     const SocketAddr& observed, const Key32& key) {
    std::vector<std::uint8_t> out(observed.v6 ? ack_size_v6 : ack_size_v4);
    out[0] = ack_type;
    std::memcpy(out.data() + 1, own_public.data(), 32);
    std::memcpy(out.data() + 33, nonce.data(), 8);
    std::size_t at = 42;
    if (observed.v6) {
        out[41] = 6;
        std::memcpy(out.data() + at, observed.ip.data(), 16);
        at += 16;
    } else {
        out[41] = 4;
        std::memcpy(out.data() + at, observed.ip.data(), 4);
        at += 4;
    }
    out[at] = static_cast<std::uint8_t>(observed.port >> 8);
    out[at + 1] = static_cast<std::uint8_t>(observed.port);
    auto tag = mac(key, std::span(out.data(), at + 2));
    std::memcpy(out.data() + at + 2, tag.data(), 16);
    return out;
}

std::optional<AckContent> verify_ack(std::span<const std::uint8_t> d, const Key32& key) {
    if (d.size() < ack_size_v4 || d[0] != ack_type) return std::nullopt;
    auto tag = mac(key, d.first(d.size() - 16));
    if (!qm::crypto::equal_constant_time(tag, d.last(16))) return std::nullopt;
    AckContent out;
    std::memcpy(out.nonce.data(), d.data() + 33, 8);
    std::size_t port_at;
    if (d[41] == 6 && d.size() == ack_size_v6) {
        out.observed.v6 = true;
        std::memcpy(out.observed.ip.data(), d.data() + 42, 16);
        port_at = 58;
    } else if (d[41] == 4 && d.size() == ack_size_v4) {
        std::memcpy(out.observed.ip.data(), d.data() + 42, 4);
        port_at = 46;
    } else {
        return std::nullopt;
    }
    out.observed.port = static_cast<std::uint16_t>((d[port_at] << 8) | d[port_at + 1]);
    return out;
}

}  // namespace quillmere_net::candidates
