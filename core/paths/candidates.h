// The vocabulary of the search for direct paths: candidate kinds and candidates, the per-address
// path state the engine keeps while it probes, the choice of the path to use and the filters
// for local addresses. Pure values and functions; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/paths/address.h"

namespace quillmere_net::candidates {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;
using Key32 = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 8>;

enum class CandidateKind : std::uint8_t {
    lan = 0,
    ipv6 = 1,
    mapped = 2,
    reflexive = 3,
    peer_reflexive = 4,
    configured = 5,
};

std::string_view word(CandidateKind kind);
// Reads a kind word, aliases included ("host", "srflx", "prflx").
std::optional<CandidateKind> kind_from_word(std::string_view word);
// Lower is preferred when two paths are equally fast.
int preference(CandidateKind kind);
// A kind byte from the wire: values above 5 read as configured.
CandidateKind kind_from_byte(std::uint8_t byte);

struct Candidate {
    SocketAddr addr;
    CandidateKind kind = CandidateKind::reflexive;
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

enum class PathStatus : std::uint8_t { checking = 0, valid = 1, failed = 2 };
std::string_view word(PathStatus status);

struct OutstandingProbe {
    Nonce nonce{};
    Instant sent{};
};

// What the engine knows about one remote candidate address of a peer.
struct PathState {
    std::deque<OutstandingProbe> probes;  // at most 16, oldest first
    Instant next_probe{};
    Instant started{};
    std::optional<Duration> srtt;
    std::optional<Instant> last_ack;
    SocketAddr addr;
    std::uint32_t unanswered = 0;
    std::uint32_t socket = 0;
    PathStatus state = PathStatus::checking;
    CandidateKind kind = CandidateKind::reflexive;

    static PathState fresh(const SocketAddr& addr, CandidateKind kind, Instant now);
    void add_rtt_sample(Duration sample);
    void remember_probe(const Nonce& nonce, Instant sent);
    Duration retry_gap(Duration base) const;
    // Back to checking with a new probing cycle.
    void restart(Instant now);
};

// The address to use as the direct path, given the current one; nothing when no path is
// eligible (valid, acknowledged within `max_age`).
std::optional<SocketAddr> choose(std::span<const PathState> paths,
                                 const std::optional<SocketAddr>& current, Instant now,
                                 Duration max_age);

// Whether an address of our own interfaces may be offered as a candidate.
bool usable_local(const SocketAddr& ip);
// Whether an address lies in the private network's overlay ranges.
bool is_overlay(const SocketAddr& ip);
// Whether an IPv6 address lies in the overlay /48 (fd71:6c6d:7265::/48).
bool in_overlay6(const SocketAddr& ip);
// ::ffff:a.b.c.d becomes a.b.c.d with the same port.
SocketAddr unmap_v4(const SocketAddr& addr);
Ipv6 nat64_synthesize(std::span<const std::uint8_t, 12> prefix, const Ipv4& ip);
// 64:ff9b::/96
inline constexpr std::array<std::uint8_t, 12> well_known_nat64 = {0x00, 0x64, 0xff, 0x9b, 0, 0,
                                                                    0,    0,    0,    0,    0, 0};

// --- probes and acknowledgements, outside the tunnel ---

inline constexpr std::uint8_t probe_type = 0xF5;
inline constexpr std::uint8_t ack_type = 0xF6;
inline constexpr std::size_t probe_size = 57;
inline constexpr std::size_t ack_size_v4 = 64;
inline constexpr std::size_t ack_size_v6 = 76;
using Tag = std::array<std::uint8_t, 16>;

Tag mac(const Key32& key, std::span<const std::uint8_t> message);
// BLAKE2s-256 of the fixed label and X25519(own private, peer public).
Key32 probe_key(const Key32& own_private, const Key32& peer_public);
std::array<std::uint8_t, probe_size> encode_probe(const Key32& own_public, const Nonce& nonce,
                                                  const Key32& probe_key);
std::optional<Nonce> verify_probe(std::span<const std::uint8_t> datagram, const Key32& probe_key);
// The nonces this node puts in its probes carry its clock, so that a receiver can tell a fresh
// probe from a recorded one even after it restarted and forgot the nonces it saw: a marker
// byte, the sender's wall-clock second (Unix time, big-endian) and a 24-bit serial number that
// keeps the nonces of one second apart. A receiver that doesn't look treats them as the random
// bytes they used to be; nonces without the marker (nodes that send random ones) carry no time.
inline constexpr std::uint8_t stamped_nonce_marker = 0x51;
Nonce stamped_nonce(std::uint32_t unix_seconds, std::uint32_t serial);
std::optional<std::uint32_t> nonce_stamp(const Nonce& nonce);
std::vector<std::uint8_t> encode_ack(const Key32& own_public, const Nonce& nonce,
                                     const SocketAddr& observed, const Key32& probe_key);
struct AckContent {
    Nonce nonce{};
    SocketAddr observed;
};
std::optional<AckContent> verify_ack(std::span<const std::uint8_t> datagram, const Key32& probe_key);

}  // namespace quillmere_net::candidates
