// One set of transport keys from a completed handshake: sealing and opening transport data
// messages with the send counter, the replay window and per-session statistics.
// Owned by a Tunnel; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/wg/handshake.h"
#include "core/wg/open_ahead.h"
#include "core/wg/replay_window.h"

namespace quillmere_net::wg {

using Instant = std::chrono::steady_clock::time_point;

struct SessionStats {
    std::uint64_t tx_bytes = 0;    // transport datagrams sent, whole
    std::uint64_t rx_bytes = 0;    // transport datagrams received and authenticated, whole
    std::uint64_t tx_packets = 0;  // including keepalives
    std::uint64_t rx_packets = 0;
    std::uint64_t replays = 0;     // authentic but already seen or too old
};

class Session {
public:
    Session(Keypair&& keys, Instant created);

    std::uint32_t local_index() const { return keys_.local_index; }
    std::uint32_t remote_index() const { return keys_.remote_index; }
    bool initiator() const { return keys_.initiator; }
    Instant created() const { return created_; }
    std::uint64_t send_counter() const { return send_counter_; }
    bool received_any() const { return stats_.rx_packets > 0; }
    const SessionStats& stats() const { return stats_; }

    // Whether the session may still send (counter left) at all.
    bool can_send() const { return send_counter_ < reject_after_messages; }

    // Seals `packet` (empty for a keepalive) as a transport message into `out`, padding the
    // plaintext to 16 bytes. Returns the message size; 0 when `out` is too small or the
    // counter is used up. `packet` may lie inside `out` at offset transport_header_size.
    // With `later`, the encryption itself is left to that batch (see open_ahead.h).
    std::size_t seal(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, SealLater* later = nullptr);

    enum class OpenError { too_small, replayed, bad_tag };
    struct Opened {
        std::size_t size = 0;  // padded plaintext bytes
        std::optional<OpenError> error;
        std::span<std::uint8_t> plain;  // where they lie: in `out`, or in `ahead`'s batch
    };
    // Opens a transport message addressed to this session into `out`. When `ahead` already
    // opened this very message with this session's key, its result is used where it lies
    // instead of decrypting again (valid until `ahead` is cleared); the replay checks before and
    // after stay exactly as they are.
    Opened open(std::span<const std::uint8_t> message, std::span<std::uint8_t> out, OpenAhead* ahead = nullptr);
    // Hands `message` to `ahead` when the replay window could still accept its counter.
    void open_later(std::span<const std::uint8_t> message, OpenAhead& ahead) const;
    // The key transport messages to this session open with, for batches opened elsewhere.
    const std::shared_ptr<const OpenKey>& open_key() const { return open_key_; }

    // For tests of the counter limits.
    void set_send_counter(std::uint64_t value) { send_counter_ = value; }

private:
    Keypair keys_;
    qm::crypto::ChaChaPolyKey sealer_, opener_;
    std::shared_ptr<const OpenKey> open_key_, seal_key_;
    Instant created_;
    std::uint64_t send_counter_ = 0;
    ReplayWindow replay_;
    SessionStats stats_;
};

}  // namespace quillmere_net::wg
