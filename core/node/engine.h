// The mesh node engine: the node's identity and settings, every peer with its WireGuard tunnel
// and path state, and the queues through which it hands work to the sockets and the host. It
// performs no I/O and reads no clock: datagrams, timer calls and host requests arrive as calls
// with `now`; datagrams to send (`Transmit`), decrypted packets, received datagrams, events and
// log notes leave through queues the caller drains.
// Not synchronised: every call runs under the node's mutex (see net::Runtime).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/config/node_config.h"
#include "core/control/control.h"
#include "core/health/health.h"
#include "core/node/access.h"
#include "core/node/events.h"
#include "core/node/stream_stack.h"
#include "core/paths/candidate_set.h"
#include "core/paths/candidates.h"
#include "core/pieces/reassembler.h"
#include "core/service_answer/answer.h"
#include "core/stun/client.h"
#include "core/wg/handshake.h"
#include "core/wg/handshake_limiter.h"
#include "core/wg/crypto_workers.h"
#include "core/wg/open_ahead.h"
#include "core/wg/tunnel.h"

namespace quillmere_net::node {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Instant = std::chrono::steady_clock::time_point;
using SocketAddr = candidates::SocketAddr;
using candidates::CandidateKind;
using candidates::PathState;
using candidates::PathStatus;
using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

struct KeyHash {
    std::size_t operator()(const Key& k) const;
};

// One UDP datagram to send; socket 0 is the main socket, others are side ports.
struct Transmit {
    SocketAddr to;
    Bytes bytes;
    std::uint32_t socket = 0;
};

struct PeerConfig {
    Key public_key{};
    bool lighthouse = false;
    std::optional<SocketAddr> endpoint;
    std::vector<PortRule> allow;
    std::optional<std::vector<Key>> reach;
    bool helper = false;
    bool own = false;
};

using ServiceAnswer = service::Answer;

// What a lighthouse keeps of a peer that registered with it.
struct Registration {
    SocketAddr addr;  // where the candidacy came from
    std::vector<SocketAddr> endpoints;
    control::Candidacy candidacy;
    Instant at{};
};

// A probe the peer sent that was taken: each carries a fresh nonce, so one seen again is a
// duplicate or a replay.
struct SeenProbe {
    candidates::Nonce nonce{};
    SocketAddr from;
    Instant at{};
    bool answered_again = false;
};

// A sender whose handshake messages may be dropped before they reach the engine, until
// `until`: an IPv4 address, or an IPv6 /64 (the rest of the address zero). Port 0.
struct BlockedSender {
    SocketAddr address;
    Instant until{};
};

struct Peer {
    Key key{};
    Ipv4 ip{};
    Ipv6 ip6{};
    std::uint32_t index = 0;
    std::unique_ptr<wg::Tunnel> tunnel;
    Key probe_key{};
    // Oldest first: those of the last probe_freshness (a few thousand at most), and at least
    // the latest 256.
    std::deque<SeenProbe> seen_probes;
    // When a probe from this peer was last refused for its time stamp (said once a while).
    std::optional<Instant> stale_probe_said;
    std::vector<PortRule> allow;
    std::optional<std::set<Key>> reach;
    bool helper = false;
    bool own = false;
    bool lighthouse = false;
    bool lighthouse_configured = false;
    std::vector<PathState> paths;
    std::optional<SocketAddr> direct;
    std::optional<Key> via_device;
    std::optional<Instant> via_device_check;
    std::optional<Key> via_hint;
    std::uint8_t nat = 0;
    std::optional<std::uint32_t> fresh_port;
    std::optional<Instant> looking_since;
    std::optional<std::string> why;
    std::uint32_t missed = 0;
    Instant next_keepalive{};
    std::optional<ServiceAnswer> known_answer;
    std::optional<Instant> tell_service_at;
    std::uint32_t service_told = 0;
    bool has_path = false;
    std::optional<Instant> last_keepalive;
    std::optional<Instant> last_tx;
    std::optional<Instant> last_direct_rx;
    std::optional<Instant> last_heard;  // the last authenticated message, on any path
    std::optional<Instant> confirm_after;
    std::optional<Instant> retry_at;
    Duration retry_backoff{0};
    std::optional<std::string> reported_why;
    Instant search_started{};
    std::optional<Instant> last_handshake_attempt;
    std::optional<Instant> path_request_at;
    std::optional<std::pair<SocketAddr, Instant>> data_source;
    // Where the direct path was until it died. While no direct path works that address is
    // probed now and then, every few seconds at first and later at the keepalive rate, beside
    // the back-off of the unreachable verdicts: a path that died with the network comes back
    // within a few seconds of it.
    std::optional<SocketAddr> last_direct;
    Instant last_direct_died{};
    Instant watch_at{};
    std::optional<Instant> last_watch;
    std::uint64_t datagrams_received = 0;

    // Adds a remote candidate address as a path state; true when a new one was created.
    bool add_candidate(const SocketAddr& address, CandidateKind kind, Instant now);
    PathState* path_for(const SocketAddr& address);
    const PathState* path_for(const SocketAddr& address) const;
    // The direct path is unconfirmed until acknowledged at or after `confirm_after`.
    bool direct_unconfirmed() const;
};

class Engine {
public:
    Engine(const config::NodeConfig& config, Instant now,
           std::chrono::system_clock::time_point wall = std::chrono::system_clock::now());
    // How far from our clock the time stamp of a peer's probe may be, either way, and how long
    // before we started: a probe outside these was recorded and sent again (or the clocks
    // disagree) and is not answered.
    static constexpr std::chrono::seconds probe_freshness{120};
    static constexpr std::chrono::seconds probe_before_start{5};
    // How often the address of a direct path that died is probed while no other path works:
    // every watch_gap for watch_quickly_for after the death, then at the keepalive rate.
    static constexpr std::chrono::seconds watch_gap{2};
    static constexpr std::chrono::minutes watch_quickly_for{10};
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- identity and state ---
    const Key& public_key() const { return public_key_; }
    const Ipv4& overlay_ip() const { return overlay_ip_; }
    const Ipv6& overlay_ip6() const { return overlay_ip6_; }
    bool is_lighthouse() const { return is_lighthouse_; }
    std::uint8_t nat() const { return nat_; }
    Instant now() const { return now_; }
    const Peer* peer(const Key& key) const;
    bool has_streams() const { return streams_ != nullptr; }
    void set_stream_stack(std::unique_ptr<StreamStack> stack) { streams_ = std::move(stack); }
    const std::deque<std::string>& notes() const { return notes_; }
    std::deque<std::string> take_notes() { return std::exchange(notes_, {}); }
    // The notes a person running the node should read in its log (a handshake flood and its
    // end, probes refused as out of date), since the last call.
    std::deque<std::string> take_warnings() { return std::exchange(warnings_, {}); }
    // Cookie replies sent to initiations.
    std::uint64_t cookie_replies_sent() const { return cookie_replies_sent_; }
    // Senders that went on sending handshake messages hundreds past their budget: whoever
    // receives for the engine may drop their handshake messages (initiations and responses)
    // before they arrive, as the engine would turn them away anyway. Each stays listed for
    // block_time (then it has to flood again to be listed again); at most max_blocked at once.
    const std::vector<BlockedSender>& blocked_senders() const { return blocked_senders_; }
    // Counts up whenever blocked_senders() changes.
    std::uint64_t blocked_senders_changed() const { return blocked_senders_changed_; }
    static constexpr std::chrono::seconds block_time{2};
    static constexpr std::size_t max_blocked = 48;
    const std::vector<SocketAddr>& reported_addresses() const { return reported_addresses_; }
    const std::map<Key, Registration>& registrations() const { return registrations_; }
    // The wall clock as the owner reads it at `now`: the engine's own follows the monotonic
    // clock from its creation, so a clock set after that (at boot, by the network) reaches it
    // only through this.
    void set_wall_clock(Instant now, std::chrono::system_clock::time_point wall);
    // Initiations that passed the cheap checks and cost a Diffie-Hellman to identify their
    // sender, however they arrived.
    std::uint64_t initiations_opened() const { return initiations_opened_; }
    // Handshake messages dropped because their sender address had spent its handshake budget.
    std::uint64_t handshakes_limited() const { return handshakes_limited_; }
    // Handshake messages from addresses new to a full table of senders, which had to answer a
    // cookie reply first (a flood from ever new addresses).
    std::uint64_t handshakes_crowded() const { return handshake_limiter_.evicted(); }
    // Sender addresses whose handshake budget is being counted.
    std::size_t handshake_senders() const { return handshake_limiter_.tracked(); }
    std::optional<std::array<std::uint8_t, 16>> nat64_prefix() const { return nat64_prefix_; }
    void set_nat64_prefix(std::optional<std::array<std::uint8_t, 16>> prefix) { nat64_prefix_ = prefix; }

    // --- peers ---
    bool add_peer(const PeerConfig& config, Instant now);
    bool remove_peer(const Key& key);
    bool has_peer(const Key& key) const { return peers_.count(key) != 0; }
    bool set_peer_own(const Key& key, bool own, Instant now);
    bool set_peer_candidates(const Key& key, const candidates::CandidateSet& set, Instant now);
    void look_for(const Key& key, Instant now);
    std::vector<Key> peer_keys() const;
    std::uint8_t peer_nat(const Key& key) const;
    Path path(const Key& key) const;
    void select(const Key& key, const SocketAddr& address, Instant now);
    void set_local_addresses(std::span<const SocketAddr> addresses, bool ipv4_usable, bool ipv6_usable);
    void add_mapped_candidate(const SocketAddr& address);
    void set_mapped_candidates(std::span<const SocketAddr> addresses);
    std::vector<candidates::Candidate> local_candidates() const;
    candidates::CandidateSet local_candidate_set() const;
    void refresh_local_candidates();
    std::vector<std::pair<Key, std::uint32_t>> fresh_ports_by_peer() const;
    void check_from_fresh_port(const Key& key, std::uint32_t socket, Instant now);
    bool in_use() const;
    void send_udp(const Ipv4& destination, std::uint16_t port, ByteView payload, Instant now);
    void note(std::string text);
    // A note that also goes to take_warnings().
    void warn(std::string text);
    void emit(Event event);
    std::optional<Event> poll_event();
    std::vector<Event> take_events();

    // --- incoming datagrams ---
    // Opens the transport messages among a batch of received datagrams ahead, together on the
    // crypto workers, before the batch is handled datagram by datagram (see open_ahead.h);
    // `finish_open_ahead` once it has been. The views must stay valid until then. Batches of
    // fewer transport messages than `open_ahead_from` are left to be opened in place, as each
    // is handled.
    void open_ahead(std::span<const ByteView> datagrams);
    void finish_open_ahead() { open_ahead_.clear(); }
    void open_ahead_from(std::size_t messages) { open_ahead_from_ = std::max<std::size_t>(messages, 1); }
    // Messages the last batch opened ahead (for tests).
    std::size_t opened_ahead() const { return open_ahead_.size(); }
    // A batch opened on another thread (the node's receive stage) takes the place of the
    // engine's own while its datagrams are handled; the same call gives it back, after
    // finish_open_ahead().
    void swap_opened(wg::OpenAhead& batch) { open_ahead_.swap(batch); }
    // Counts up whenever a receive key comes or goes (a handshake, a re-key, an expiry, a peer
    // removed): what receive_keys() lists then changed.
    std::uint64_t receive_keys_changed() const { return receive_keys_changed_; }
    // Every session's local index with the key its transport messages open with.
    void receive_keys(wg::ReceiveKeys& out) const;
    void handle_datagram_on(Instant now, std::uint32_t socket, const SocketAddr& from, ByteView bytes);
    void handle_datagram(Instant now, const SocketAddr& from, ByteView bytes) {
        handle_datagram_on(now, 0, from, bytes);
    }
    // Whether a handshake message (initiation or response) from `from` may be handled, and
    // whether only with a cookie: its mac1 and its sender address's budget.
    wg::HandshakeLimiter::Verdict screen_handshake(const SocketAddr& from, ByteView bytes, Instant now);
    std::optional<Key> identify(ByteView bytes, Instant now);
    void decapsulate(const Key& key, const std::optional<SocketAddr>& from, ByteView bytes,
                     const std::optional<Key>& via, Instant now);

    // --- sending ---
    // `owned`, when given, is a buffer of the engine's own in which `packet` lies after room for
    // the transport header: it is sealed there and may be taken (left empty) instead of copied.
    void send_packet(Instant now, ByteView packet, Bytes* owned = nullptr);
    void seal_and_send(const Key& key, ByteView packet, Instant now, Bytes* owned = nullptr);
    // The same for `p`, the peer of `key` already looked up (a packet's path looks it up once).
    void seal_and_send(const Key& key, Peer& p, ByteView packet, Instant now, Bytes* owned = nullptr);
    // Between these two, tunnel packets sent are sealed together at the end, on the crypto
    // workers (see open_ahead.h), and then go out in the order they were sent. Node::flush
    // ends a batch that is still open. Without workers both do nothing.
    void begin_seal_batch() { seal_batch_ = crypto_threads_ > 1; }
    // The threads that seal and open (the setting, or the machine's cores).
    unsigned crypto_threads() const { return crypto_threads_; }
    void end_seal_batch();
    // Ends the batch like end_seal_batch, except that a batch of at least `seal_later_from`
    // messages that all go whole to their peer's direct path through the main socket is not
    // encrypted here: its datagrams are queued with their headers and counters but unsealed,
    // and `seal` (emptied first) takes their encryption, which must run before any of them goes
    // out. False when the batch was sealed here as usual.
    bool end_seal_batch_later(wg::SealLater& seal);
    static constexpr std::size_t seal_later_from = 16;
    void ensure_path(const Key& key, Instant now);
    void ensure_path(const Key& key, Peer& p, Instant now);
    // `owned`, when given, holds `datagram` in a buffer of the engine's own: a send to the
    // direct path alone takes that buffer instead of a copy (it is left empty then).
    void transmit(const Key& key, ByteView datagram, Bytes* owned = nullptr);
    void transmit(const Key& key, Peer& p, ByteView datagram, Bytes* owned = nullptr);
    std::uint32_t via(const Key& key) const;
    std::uint32_t via(const Peer& p) const;
    void out_via(const SocketAddr& to, ByteView bytes, std::uint32_t socket);
    void out_via(const SocketAddr& to, Bytes&& bytes, std::uint32_t socket);
    void send_control(const Key& key, const control::Control& message);
    void start_handshake(const Key& key, Instant now);
    // Empty on success, else "too large" or "unknown peer".
    std::optional<std::string> send_datagram(Instant now, const Key& key, ByteView data);
    void pump_streams(Instant now);
    // The owner's way to send the datagrams queued so far, which a stream pump calls between
    // parts of a long flight (128 packets each): the buffers of one part then carry the next,
    // and a fresh node touches a part's worth of new packet buffers rather than a window's.
    // Without it the parts queue up until the owner takes them.
    void send_in_parts(std::function<void()> send_queued) { send_queued_ = std::move(send_queued); }
    // Between these two, the stream pump that each incoming datagram asks for waits for the
    // release, which runs it once when any was asked for: a node that takes a batch of
    // datagrams in one turn pumps its streams once for the batch, not once per datagram.
    // A batch that hands the streams many segments pumps on the way (their intake is bounded).
    void hold_stream_pump();
    void release_stream_pump(Instant now);

    // --- streams (the host's side; each answers "nothing" on a node without streams) ---
    bool listen(std::uint16_t port);
    void unlisten(std::uint16_t port);
    // The oldest waiting stream on `port` whose remote is a known peer, with that peer's key;
    // streams from addresses no peer owns are aborted on the way.
    std::optional<std::pair<std::uint64_t, Key>> accept(Instant now, std::uint16_t port);
    std::optional<std::uint64_t> connect(Instant now, const Key& key, std::uint16_t port);
    StreamIo stream_read(Instant now, std::uint64_t id, std::span<std::uint8_t> buffer);
    StreamIo stream_write(Instant now, std::uint64_t id, ByteView bytes);
    bool stream_close(Instant now, std::uint64_t id);
    bool stream_abort(Instant now, std::uint64_t id);
    // The stream's send queue (bytes in flight and bytes not sent yet), and the latter alone.
    std::optional<std::uint64_t> stream_unsent(std::uint64_t id) const;
    std::optional<std::uint64_t> stream_not_sent(std::uint64_t id) const;
    std::optional<std::uint64_t> stream_waiting(std::uint64_t id) const;
    // The peer at the other end of a stream.
    std::optional<Key> stream_peer(std::uint64_t id) const;
    // Wake-ups (stream id, mask) queued since the last call, in order.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> take_stream_wakeups();
    std::optional<Transmit> poll_transmit();
    std::vector<Transmit> take_transmits();
    bool has_transmits() const { return !transmits_.empty(); }
    std::optional<std::pair<Key, Bytes>> next_relay_packet();
    std::vector<Bytes> take_delivered();
    // Gives back buffers taken from take_delivered() or sent transmits once used, so the packet
    // path reuses them instead of allocating per packet.
    void recycle(Bytes&& buffer);
    void recycle(std::vector<Bytes>&& buffers);
    std::vector<std::pair<Key, Bytes>> take_datagrams();
    std::optional<Key> peer_for_address(const std::variant<Ipv4, Ipv6>& ip) const;
    std::optional<Key> peer_for_overlay(const Ipv4& ip) const;

    // --- control messages ---
    void handle_control(const Key& key, const control::Control& message,
                        const std::optional<SocketAddr>& source, Instant now);

    // --- timers and periodic work ---
    void handle_timeout(Instant now);
    Instant poll_timeout(Instant now) const;
    bool direct_in_doubt(const Key& key) const;
    bool direct_shaky(const Key& key) const;
    bool wants_relay(const Key& key) const;
    std::optional<std::string> no_direct_reason(const Key& key) const;
    bool still_looking(const Key& key, Duration window) const;
    bool can_move_socket() const;
    void network_changed(Instant now);
    void announce_to_peer(const Key& key);
    void tell_service(const std::optional<Key>& except, Instant now);
    std::vector<Key> lighthouses() const;
    std::vector<SocketAddr> stun_servers() const;
    void set_stun_servers(std::span<const SocketAddr> servers, Instant now);
    std::vector<std::uint32_t> fresh_ports_in_use() const;
    bool peer_is_own(const Key& key) const;
    bool remember_endpoint(const Key& key, const SocketAddr& address, Instant now);

    // --- access ---
    bool may_meet(const Key& a, const Key& b) const;

    // --- reports ---
    std::optional<std::string> peer_stats(const Key& key, Instant now) const;
    bool has_connected_peers() const;
    // The health report of one peer; `away_code` picks the router hint (the host passes 1).
    std::optional<health::Health> health(const Key& key, std::uint8_t relay_code, std::uint8_t away_code) const;

    // --- relay service bookkeeping ---
    void external_relay_opening(const Key& key);
    void external_relay_ready(const Key& key, Instant now);
    void external_relay_closed(const Key& key);
    // A tunnel packet that came through the relay link of `key`; taken only while that link is
    // ready and when the packet's own sender is `key`.
    void receive_relay_packet(const Key& key, ByteView packet, Instant now);
    // Whether a lighthouse with a direct path could forward for `key`.
    bool own_device_may_help(const Key& key) const;
    // Offers the owner's answer; true when adopted (the own devices are then told).
    bool set_service_answer(bool allowed, std::uint64_t at, Instant now);
    std::optional<ServiceAnswer> service_answer() const { return service_answer_; }

    // Where the streams' and timers' internals live; exposed for tests.
    std::size_t fragment_entries() const { return fragments_.size(); }

private:
    struct FragKey {
        Ipv4 source{};
        std::uint16_t id = 0;
        std::uint8_t protocol = 0;
        auto operator<=>(const FragKey&) const = default;
    };

    Peer* find(const Key& key);
    const Peer* find(const Key& key) const;
    SocketAddr normalise(const SocketAddr& from) const;
    void bookkeeping(Peer& peer, const std::optional<SocketAddr>& from,
                     const std::optional<Key>& via, Instant now);
    bool handle_forward_request(const SocketAddr& from, ByteView bytes);
    bool handle_forwarded(const SocketAddr& from, ByteView bytes, Instant now);
    void handle_probe(std::uint32_t socket, const SocketAddr& from, ByteView bytes, Instant now);
    void handle_ack(std::uint32_t socket, const SocketAddr& from, ByteView bytes, Instant now);
    // `packet` lies in opened_ and stays there while it is handled; `peer` is key's, looked up
    // once by the caller.
    void intake(const Key& key, Peer& peer, ByteView packet, const std::optional<SocketAddr>& source, Instant now);
    void send_probe(Peer& peer, std::size_t index, Instant now);
    candidates::Nonce next_probe_nonce(Instant now);
    // Whether a probe's nonce may be taken as fresh: not seen before from elsewhere, and a time
    // stamp, when it carries one, within probe_freshness of our clock and not from before we
    // started.
    bool probe_is_fresh(Peer& peer, const candidates::Nonce& nonce, Instant now);
    std::int64_t wall_seconds(Instant at) const;
    void maintain_peer(const Key& key, Instant now);
    void watch_last_direct(Peer& peer, Instant now);
    void periodic(Instant now);
    void registration_pass(Instant now);
    void lighthouse_upkeep(Instant now);
    void hold_election(Instant now);
    void service_pass(Instant now);
    void kill_direct(Peer& peer, Instant now);
    control::Candidates candidates_message() const;
    bool relay_ok(const Key& key) const;
    // Where a datagram to a peer with a direct path goes besides that path: the relay (a copy),
    // and the other addresses it is sprayed to.
    bool relay_copy(const Key& key, const Peer& p) const;
    std::vector<SocketAddr> extra_paths(const Peer& p, ByteView datagram) const;
    // Whether transmit() hands a transport message of this peer's to its direct path alone,
    // through the main socket, taking the buffer as it is.
    bool sends_whole_direct(const Key& key, const Peer& p) const;
    std::optional<SocketAddr> family_route(const SocketAddr& to) const;

    // identity
    keys::NodeKey private_key_;
    Key public_key_{};
    wg::StaticIdentity identity_;
    std::shared_ptr<wg::CookieChecker> cookies_;
    std::uint64_t initiations_opened_ = 0;
    wg::HandshakeLimiter handshake_limiter_;
    std::uint64_t handshakes_limited_ = 0;
    std::uint64_t cookie_replies_sent_ = 0;
    // A handshake flood under way: since when, when last seen, and the counts at its start.
    struct Flood {
        Instant since{};
        Instant last{};
        std::uint64_t cookies = 0, limited = 0, crowded = 0, blocked = 0;
    };
    std::optional<Flood> flood_;
    std::vector<BlockedSender> blocked_senders_;
    std::uint64_t blocked_senders_changed_ = 0;
    std::uint64_t senders_blocked_ = 0;  // listings, for the flood's summary
    void block_sender(const SocketAddr& from, Instant now);
    void flood_seen(Instant now);
    void flood_upkeep(Instant now);
    std::deque<std::string> warnings_;
    std::chrono::system_clock::time_point wall_at_created_;
    Instant created_{};
    std::uint32_t probe_serial_ = 0;
    Ipv4 overlay_ip_{};
    Ipv6 overlay_ip6_{};

    // settings
    Duration punch_timeout_, keepalive_, fast_keepalive_, probe_interval_, punch_give_up_;
    Duration registration_interval_, registration_ttl_, handshake_retry_, tick_interval_;
    std::uint32_t lighthouse_count_ = 3;
    control::Candidacy candidacy_;
    bool lighthouse_ = false;
    bool fresh_ports_ = true;
    std::vector<SocketAddr> advertise_;
    std::optional<std::array<std::uint8_t, 16>> nat64_prefix_;

    // own state
    Instant now_{};
    // The latest instant any call brought; what control messages are sealed with, since
    // their callers pass no time of their own.
    Instant latest_{};
    void touch(Instant now) {
        if (now > latest_) latest_ = now;
    }
    bool is_lighthouse_ = false;
    bool ipv4_usable_ = true;
    bool ipv6_usable_ = true;
    std::uint8_t nat_ = 0;
    std::uint32_t next_index_ = 1;
    std::uint32_t fresh_port_high_ = 0;
    Instant lighthouse_since_{};
    std::optional<Instant> last_registration_;
    std::optional<Instant> last_election_;
    std::uint64_t service_sent_ = 0;
    std::optional<ServiceAnswer> service_answer_;
    std::uint32_t rx_socket_ = 0;
    std::uint32_t datagram_counter_ = 1;

    // peers
    std::unordered_map<Key, Peer, KeyHash> peers_;
    std::unordered_map<std::uint32_t, Key> peer_by_index_;
    std::map<Ipv4, Key> peer_by_ip_;
    std::map<Ipv6, Key> peer_by_ip6_;
    std::map<Key, Registration> registrations_;

    // local candidates
    std::vector<SocketAddr> local_addresses_;
    std::vector<SocketAddr> mapped_candidates_;
    std::vector<candidates::Candidate> announced_candidates_;
    std::uint8_t announced_nat_ = 0;
    std::vector<SocketAddr> reported_addresses_;

    // relay bookkeeping
    std::set<Key> relay_opening_;
    std::map<Key, std::optional<Instant>> relay_ready_;
    std::set<Key> relay_used_;

    // queues and tables
    std::deque<Event> events_;
    std::deque<std::string> notes_;
    std::deque<Transmit> transmits_;
    std::vector<Bytes> delivered_;
    std::vector<Bytes> spare_;  // emptied buffers with their capacity, for the next packets
    Bytes take_buffer(ByteView content);
    std::deque<std::pair<Key, Bytes>> datagrams_;
    std::deque<std::pair<Key, Bytes>> relay_out_;
    Flows flows_;
    std::map<FragKey, Instant> fragments_;
    datagram::Reassembler reassembler_;
    std::unique_ptr<StreamStack> streams_;
    wg::OpenAhead open_ahead_;
    // Below this many transport messages a batch is opened in place. A node with streams waits
    // for 512: a stream's turn of a few hundred segments went faster so than handed to the
    // workers and waited for. The tunnel's batches (a node without streams) went about a sixth
    // slower that way, and keep the workers from 8.
    std::size_t open_ahead_from_ = 8;
    std::uint64_t receive_keys_changed_ = 0;
    wg::SealLater seal_later_;
    bool seal_batch_ = false;
    struct SealedLater {
        Key key;
        Bytes bytes;
    };
    std::vector<SealedLater> sealed_later_;  // in the order sent; their encryption still to come
    unsigned crypto_threads_ = 1;
    std::unique_ptr<wg::CryptoWorkers> crypto_workers_;  // made with the first batch worth it
    // One part of a pump: the incoming ports become events, the packets are sealed and queued,
    // and their buffers go back to the streams; both lists are left empty.
    void send_stream_packets(Instant now, std::vector<Bytes>& packets, std::vector<std::uint16_t>& incoming);
    std::function<void()> send_queued_;  // see send_in_parts
    bool stream_pump_held_ = false;
    bool stream_pump_due_ = false;
    std::size_t stream_segments_held_ = 0;  // segments the streams took since the last pump
    stun::StunClient stun_;
    Bytes scratch_;  // sealing buffer, reused
    // Where received messages are opened: apart from scratch_, so that an opened packet stays
    // whole while what it causes is sent, and is copied only where it is kept.
    Bytes opened_;
};

// The lighthouse election: overseers, then capable non-"never" members by score, then key.
std::vector<Key> elect(std::vector<std::pair<Key, control::Candidacy>> members, std::size_t count);

// 10.77.k0.(k1+1), with 254 -> 1 and 255 -> 2 so the last octet is never 0 or 255.
Ipv4 overlay_ip_of(const Key& key);
Ipv6 overlay_ip6_of(const Key& key);

}  // namespace quillmere_net::node
