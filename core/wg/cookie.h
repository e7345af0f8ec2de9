// The handshake's denial-of-service defence. mac1 proves a sender knows our public key and
// is checked before any Diffie-Hellman; under load, mac2 must carry a cookie bound to the
// sender's address, which we hand out in an encrypted cookie reply. The sending side keeps
// the cookie it was given and adds mac1 and mac2 to its handshake messages.
// Values owned by a tunnel (CookieJar) or shared by a node's tunnels (CookieChecker); not
// thread-safe: used from the thread that holds the node.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "core/wg/handshake.h"

namespace quillmere_net::wg {

using Instant = std::chrono::steady_clock::time_point;
using Mac = std::array<std::uint8_t, 16>;

inline constexpr std::chrono::seconds cookie_refresh_time{120};

// mac1 over a handshake message (initiation or response) for the receiver with `mac1_key`.
Mac compute_mac1(const Key32& mac1_key, std::span<const std::uint8_t> message);
// Whether the message's mac1 field is right for the receiver with `mac1_key`.
bool check_mac1(const Key32& mac1_key, std::span<const std::uint8_t> message);

// The receiving side: the rotating cookie secret and the handshake rate that says when the
// node is under load. One per node, shared by its tunnels.
class CookieChecker {
public:
    // More than `handshakes_per_second` handshake messages within one second counts as load.
    explicit CookieChecker(unsigned handshakes_per_second = 100)
        : limit_(handshakes_per_second) {}

    // Counts one handshake message that passed mac1 and answers whether the node is now
    // under load. A message seen twice in a row (by the node's sender lookup, then by its
    // tunnel) counts once; a replay after that counts again.
    bool note_handshake(std::span<const std::uint8_t> message, Instant now);
    bool under_load(Instant now) const;

    // Whether the message's mac2 carries the cookie of `source` (the sender's address bytes).
    bool check_mac2(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                    Instant now);
    // Writes a cookie reply (cookie_reply_size bytes) to the sender of `message`, encrypted
    // with our own cookie key. False when `out` is too small or the message too short.
    bool make_reply(const StaticIdentity& self, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> source, Instant now, std::span<std::uint8_t> out);

private:
    Mac cookie_for(std::span<const std::uint8_t> source, Instant now);

    unsigned limit_;
    Instant window_start_{};
    unsigned count_ = 0;
    Mac last_counted_{};
    bool has_last_counted_ = false;
    bool window_open_ = false;
    Secret32 secret_;
    Instant secret_born_{};
    bool have_secret_ = false;
};

// The sending side, per peer: adds the macs and keeps the cookie the peer sent us.
class CookieJar {
public:
    // Fills the mac1 and mac2 fields at the end of `message` (initiation or response).
    void add_macs(const PeerKeys& peer, std::span<std::uint8_t> message, Instant now);
    // Takes the cookie out of a reply to our last handshake message. False when it does not
    // decrypt (not for our last message, or forged).
    bool consume_reply(const PeerKeys& peer, std::span<const std::uint8_t> reply, Instant now);

    bool has_fresh_cookie(Instant now) const;

private:
    Mac last_mac1_{};
    bool sent_any_ = false;
    qm::crypto::SecretArray<16> cookie_;
    Instant cookie_received_{};
    bool have_cookie_ = false;
};

}  // namespace quillmere_net::wg
