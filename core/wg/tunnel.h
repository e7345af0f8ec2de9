// One WireGuard peer: the handshake in flight, up to three sessions (current, previous and
// the next one a responder waits to see confirmed), packets queued during a handshake, the
// protocol timers and statistics. Sans-I/O: every call takes `now` and writes what must be
// sent into a caller-given buffer. Every session index it hands out carries the tunnel's
// 24-bit index in its upper bits, so a node finds the tunnel of a message by `index_of`.
// Used from one thread at a time (the thread that holds the node); never blocks.
//
// A node wires it up like this: one StaticIdentity and one shared CookieChecker for the
// node; one Tunnel per peer with a tunnel index that is never reused. An incoming
// initiation is matched to its peer with read_initiation_anonymous (cheap checks first);
// responses, cookie replies and transport data by index_of(receiver_index(datagram)).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/wg/cookie.h"
#include "core/wg/handshake.h"
#include "core/wg/open_ahead.h"
#include "core/wg/session.h"
#include "core/wg/timers.h"

namespace quillmere_net::wg {

struct TunnelConfig {
    Key32 private_key{};
    Key32 peer_public{};
    std::optional<Key32> preshared;
    std::uint32_t index = 0;  // 24 bits; the upper bits of every session index
    std::optional<std::chrono::seconds> persistent_keepalive;
    // Load and cookie secret shared by a node's tunnels; a tunnel makes its own when absent.
    std::shared_ptr<CookieChecker> cookies;
    // The wall clock at `created`; initiation timestamps are wall_at_created + (now - created).
    std::chrono::system_clock::time_point wall_at_created{};
    Instant created{};
    std::size_t max_queued = 256;  // packets kept while a handshake runs; the oldest go first
    // Transport messages its node opened ahead (see open_ahead.h); none when absent.
    OpenAhead* opened_ahead = nullptr;
    // Counted up whenever a session (and so a receive key) comes or goes; none when absent.
    std::uint64_t* keys_changed = nullptr;
};

enum class Action {
    done,            // nothing (more) to do
    error,           // see Result::error
    to_network,      // send `data` to the peer
    to_tunnel_ipv4,  // `data` is a decrypted IPv4 packet
    to_tunnel_ipv6,  // `data` is a decrypted IPv6 packet
};

enum class Error {
    none,
    buffer_too_small,     // the output buffer cannot hold the result
    invalid_message,      // wrong length, type or reserved bytes
    invalid_mac,          // mac1 wrong: not meant for us
    under_load,           // under load and the sender's address is unknown, so no cookie
    handshake_failed,     // a handshake message did not decrypt or named another key
    old_timestamp,        // an initiation not newer than the last one (replayed)
    flood,                // initiations from this peer too close together
    wrong_index,          // no session or handshake of ours has that index
    replayed,             // transport counter already seen, too old or too large
    decrypt_failed,       // transport tag wrong
    invalid_packet,       // decrypted bytes are not an IP packet
    no_session,           // nothing to send with (packet queued)
    connection_expired,   // handshake attempts gave up, or keys wiped after long silence
};

const char* error_text(Error e);

struct Result {
    Action action = Action::done;
    Error error = Error::none;
    // Inside the caller's output buffer, or (a packet opened ahead) inside the batch that
    // opened it, until that batch is cleared.
    std::span<std::uint8_t> data;

    static Result done() { return {}; }
    static Result fail(Error e) { return {Action::error, e, {}}; }
};

struct TunnelStats {
    std::optional<Duration> since_handshake;  // absent while no usable session exists
    std::uint64_t tx_bytes = 0;               // over every session the tunnel had
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_packets = 0;
    std::uint64_t rx_packets = 0;
    std::size_t queued = 0;
    std::optional<SessionStats> current, previous, next;
};

// What reading an initiation without knowing its sender found.
struct AnonymousInitiation {
    enum class Status { ok, invalid, bad_mac1, under_load, cookie_reply };
    Status status = Status::invalid;
    Key32 initiator{};            // status ok
    std::size_t reply_size = 0;   // status cookie_reply: bytes written to `reply`
    bool opened = false;          // the cheap checks passed and the Diffie-Hellman was done
};

// Finds which static key sent an initiation. mac1 is checked first, then, under load, mac2
// (writing a cookie reply to `reply` when it is wrong), and only then the Diffie-Hellman.
// `source` is the sender's address bytes (empty when unknown). With `cookie_first` mac2 is
// asked for whether or not the node is under load.
AnonymousInitiation read_initiation_anonymous(const StaticIdentity& self, CookieChecker& cookies,
                                              std::span<const std::uint8_t> datagram,
                                              std::span<const std::uint8_t> source, Instant now,
                                              std::span<std::uint8_t> reply = {}, bool cookie_first = false);

class Tunnel {
public:
    explicit Tunnel(TunnelConfig config);
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // The tunnel index in a session index (receiver index of an incoming message).
    static std::uint32_t index_of(std::uint32_t session_index) { return session_index >> 8; }

    std::uint32_t index() const { return index_; }
    const Key32& peer_public() const { return peer_.public_key; }
    const Key32& own_public() const { return self_.public_key; }

    // Seals an IP packet. Without a usable session the packet is queued and, unless one is
    // already running, a handshake initiation is returned instead. `out` needs the packet's
    // size + 148 bytes to be safe for either.
    // With `later`, a sealed message's encryption is left to that batch (see open_ahead.h).
    Result encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                       Instant now, SealLater* later = nullptr);

    // Handles one datagram from the peer. A handshake yields a message to send back; a
    // completed handshake also releases queued packets: call again with an empty datagram
    // until it answers done. `source` is the sender's address bytes for cookies (empty when
    // the datagram came by relay).
    Result decapsulate(std::span<const std::uint8_t> source, std::span<const std::uint8_t> datagram,
                       std::span<std::uint8_t> out, Instant now);

    // A handshake initiation: a new one when `force` or when none is in flight; otherwise done.
    Result format_handshake_initiation(std::span<std::uint8_t> out, bool force, Instant now);

    // The protocol timers: retries, rekeying, keepalives, expiry. At most one datagram.
    Result update_timers(std::span<std::uint8_t> out, Instant now);

    TunnelStats stats(Instant now) const;

    // Hands a transport message to `ahead` when one of this tunnel's sessions may open it.
    void open_later(std::span<const std::uint8_t> datagram, OpenAhead& ahead);
    // Appends each session's local index with the key its transport messages open with.
    void receive_keys(ReceiveKeys& out) const;

    bool handshake_in_flight() const { return initiator_.has_value(); }
    // For tests of the counter limits: sets the current session's send counter.
    void set_send_counter_for_test(std::uint64_t value);

private:
    Result send_initiation(std::span<std::uint8_t> out, Instant now);
    Result handle_initiation(std::span<const std::uint8_t> source,
                             std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                             Instant now);
    Result handle_response(std::span<const std::uint8_t> source,
                           std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                           Instant now);
    Result handle_cookie(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out, Instant now);
    Result handle_transport(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                            Instant now);
    // mac1, then mac2 under load; a cookie reply or an error when the message may not go on.
    std::optional<Result> screen_handshake(std::span<const std::uint8_t> source,
                                           std::span<const std::uint8_t> datagram,
                                           std::span<std::uint8_t> out, Instant now);
    Result flush(std::span<std::uint8_t> out, Instant now);
    Result send_keepalive(std::span<std::uint8_t> out, Instant now);
    Result seal_with(Session& s, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                     Instant now, SealLater* later = nullptr);
    void queue(std::span<const std::uint8_t> packet);
    Session* sending_session(Instant now);
    Session* session_for_index(std::uint32_t local_index);
    bool usable(const std::unique_ptr<Session>& s, Instant now) const;
    void install_session(Keypair&& keys, Instant now);
    void retire(std::unique_ptr<Session>& s);
    void wipe_all();
    std::uint32_t next_local_index();
    Tai64n timestamp(Instant now) const;

    StaticIdentity self_;
    PeerKeys peer_;
    Secret32 static_static_;
    Secret32 preshared_;
    std::uint32_t index_;
    std::optional<std::chrono::seconds> persistent_keepalive_;
    std::shared_ptr<CookieChecker> cookies_;
    CookieJar jar_;
    std::chrono::system_clock::time_point wall_at_created_;
    Instant created_;
    std::size_t max_queued_;
    OpenAhead* opened_ahead_;
    std::uint64_t* keys_changed_;
    void keys_changed() {
        if (keys_changed_ != nullptr) ++*keys_changed_;
    }

    std::optional<InitiatorHandshake> initiator_;
    std::optional<Tai64n> last_timestamp_;
    std::unique_ptr<Session> current_, previous_, next_;
    TimerState timers_;
    std::deque<std::vector<std::uint8_t>> queued_;
    // A packet decrypted while queued packets still had to go out first.
    std::vector<std::uint8_t> held_packet_;
    bool has_held_packet_ = false;
    bool want_handshake_ = false;
    // The data-sent instant for which the "no answer to our data" handshake already went.
    std::optional<Instant> unanswered_handled_;
    std::uint64_t retired_tx_bytes_ = 0, retired_rx_bytes_ = 0;
    std::uint64_t retired_tx_packets_ = 0, retired_rx_packets_ = 0;
};

}  // namespace quillmere_net::wg
