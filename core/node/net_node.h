// A node: the engine joined to its UDP sockets and side ports. Receives datagrams and hands
// them to the engine, sends what the engine queued, runs the engine's timers when due and
// keeps the sockets bound. Used under the node's mutex (net::Runtime) or by the daemon's
// own loop, which owns its node; reads the monotonic clock itself.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/node/engine.h"
#include "core/node/receive_stage.h"
#include "core/node/send_stage.h"
#include "core/node/sockets.h"

namespace quillmere_net::net {

using Instant = std::chrono::steady_clock::time_point;

struct SidePort {
    Instant last_used{};
    Sockets sockets;
    std::uint32_t number = 0;
};

class Node {
public:
    static std::unique_ptr<Node> create(const config::NodeConfig& config, std::error_code& error);

    node::Engine& engine() { return *engine_; }
    const node::Engine& engine() const { return *engine_; }

    std::error_code process();
    void flush();
    // From now on the main sockets' datagrams go out from a thread of their own, which also
    // seals large batches of tunnel packets (on the engine's number of crypto threads). The
    // node's thread then only orders them and goes on (see SendStage).
    void send_on_own_thread();
    // From now on the main sockets' datagrams are received, and the transport messages among
    // them opened, on a thread of their own (see ReceiveStage); the node's thread handles what
    // that thread hands over and waits on it instead of the main sockets. False, with nothing
    // changed, when the thread could not be started.
    bool receive_on_own_thread();
    // Whether nodes with streams receive on a thread of their own: QUILLMERE_RECEIVE_STAGE=1 in
    // the environment. Off by default: it halves the receiving thread's work per byte, but with
    // the sending side as the limit a stream went no faster for it (one way somewhat slower).
    static bool receive_stage_wanted();
    // The receive stage, when there is one; it lives as long as the node.
    const ReceiveStage* receiver() const { return receiver_.get(); }
    bool maintain_sockets();
    void network_changed(bool rebind);
    // Waits for a socket, the next timer or `also_readable` (the caller's descriptor, -1 for
    // none) to turn readable, at most `timeout`, then processes what the sockets hold.
    std::error_code poll(std::chrono::nanoseconds timeout, int also_readable = -1);
    std::vector<int> fds() const;
    std::vector<std::pair<node::Key, std::uint32_t>> replace_engine(const config::NodeConfig& config);

    bool add_peer(const node::PeerConfig& config);
    void send_packet(std::span<const std::uint8_t> packet);
    void send_udp(const node::Ipv4& destination, std::uint16_t port, std::span<const std::uint8_t> payload);
    std::vector<candidates::Candidate> local_candidates() const { return engine_->local_candidates(); }

    std::optional<SocketAddr> local_addr() const { return sockets_.local_addr(); }
    std::uint16_t local_port() const { return sockets_.local_port(); }
    std::optional<std::uint16_t> ipv6_port() const { return sockets_.ipv6_port(); }
    std::vector<std::uint16_t> side_ports() const;
    // Hands the host's current addresses to the engine.
    void refresh_addresses();

    static Instant clock() { return std::chrono::steady_clock::now(); }

    // Handshake messages a turn hands to the engine; the surplus is dropped (their senders
    // retry), so however many a flood packs into one turn, the turn's transport data still goes
    // through and the turn ends.
    static constexpr std::size_t max_handshakes_per_turn = 256;
    // Initiations a turn hands over where they arrive; later ones wait for the turn's end.
    static constexpr std::size_t initiations_in_place = 16;

private:
    Node() = default;
    // Receives from one socket; false when a failure that is not an ICMP report ended it.
    bool receive(int fd, std::uint32_t number, std::error_code& failure);
    // Hands one datagram to the engine, unless it is a handshake message beyond the turn's share.
    void take(std::uint32_t number, const SocketAddr& from, std::span<const std::uint8_t> bytes, Instant now);
    // Hands the turn's initiations to the engine, once its transport data has been.
    void take_initiations();
    // Hands the engine's list of flooding senders to the main sockets' filter when it changed.
    void block_flooders();
    std::uint64_t blocked_applied_ = 0;
    std::size_t handshakes_this_turn_ = 0;
    std::size_t initiations_this_turn_ = 0;

    // This turn's held initiations (at most the turn's share), kept for its end; the slots
    // and their buffers are reused from turn to turn.
    struct HeldInitiation {
        std::uint32_t number = 0;
        SocketAddr from;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<HeldInitiation> initiations_;
    std::size_t initiations_used_ = 0;

    std::unique_ptr<node::Engine> engine_;
    ReceiveBatch received_;
    // For a new engine. A node with streams takes its datagrams in cache-sized receives: it
    // opens them on its own thread one by one. A tunnel opens large batches on its crypto
    // workers instead. The engine sends long stream flights through flush() in parts.
    void fit_to_engine();
    std::size_t turn_budget_ = 0;  // bytes one socket hands over in a turn; 0: no bound
    // Reused by receive(): one system call's datagrams, in order.
    std::vector<Received> batch_;
    std::vector<node::ByteView> batch_views_;
    // Reused by flush(): datagrams for the main sockets gathered to go out together.
    std::vector<node::Transmit> outgoing_;
    std::vector<Outgoing> outgoing_views_;
    std::vector<SidePort> side_ports_;
    Instant next_maintenance_{};
    std::optional<Instant> last_recovery_;
    Sockets sockets_;
    // Sends through sockets_, so it goes first; drained before the sockets change.
    std::unique_ptr<SendStage> stage_;
    wg::SealLater stage_seal_;
    std::vector<node::Bytes> stage_sent_;
    // Receives from sockets_, so it goes first; paused while they change.
    std::unique_ptr<ReceiveStage> receiver_;
    // Hands the engine, in order, what the receive stage took, at most a turn's share; false when
    // the stage met a failure.
    bool take_received(std::error_code& failure);
    // Tells the receive stage the engine's receive keys, when they changed since it was last told.
    void publish_receive_keys(bool always = false);
    std::uint64_t keys_published_ = 0;
};

}  // namespace quillmere_net::net
