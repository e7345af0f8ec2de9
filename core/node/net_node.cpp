#include "core/node/net_node.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/system/unix.h"

namespace quillmere_net::net {

namespace {
constexpr auto maintenance_every = std::chrono::seconds(30);
constexpr std::size_t max_side_ports = 8;
constexpr int max_attempts = 1024;
constexpr std::size_t stream_receive_budget = 256 * 1024;
// What a node with streams takes from one socket in a turn before the turn ends: its ACKs then
// leave and the host reads (opening the window again) every quarter of a 1 MiB window, rather
// than once the whole window has been taken, so the sender goes on sending meanwhile.
constexpr std::size_t stream_turn_budget = 256 * 1024;

// Keeps the receive stage (when there is one) off the sockets while they change.
struct ReceiverPause {
    ReceiveStage* stage;
    explicit ReceiverPause(ReceiveStage* s) : stage(s) {
        if (stage != nullptr) stage->pause();
    }
    ~ReceiverPause() {
        if (stage != nullptr) stage->resume();
    }
    ReceiverPause(const ReceiverPause&) = delete;
    ReceiverPause& operator=(const ReceiverPause&) = delete;
};

SocketAddr listen_of(const config::NodeConfig& config) {
    SocketAddr a;
    a.v6 = config.listen.v6;
    a.ip = config.listen.address;
    a.port = config.listen.port;
    return a;
}
}  // namespace

std::unique_ptr<Node> Node::create(const config::NodeConfig& config, std::error_code& error) {
    auto sockets = Sockets::bind(listen_of(config), error);
    if (!sockets) return nullptr;
    std::unique_ptr<Node> node(new Node());
    node->sockets_ = std::move(*sockets);
    Instant now = clock();
    node->engine_ = std::make_unique<node::Engine>(config, now);
    node->fit_to_engine();
    node->refresh_addresses();
    node->next_maintenance_ = now + maintenance_every;
    return node;
}

void Node::fit_to_engine() {
    received_.set_byte_budget(engine_->has_streams() ? stream_receive_budget : 0);
    turn_budget_ = engine_->has_streams() ? stream_turn_budget : 0;
    // A long stream flight leaves in parts, each sent before the next is made.
    engine_->send_in_parts([this] { flush(); });
}

void Node::refresh_addresses() {
    auto host = sockets_.host_addresses();
    engine_->set_local_addresses(host.addresses, host.ipv4_usable, host.ipv6_usable);
}

bool Node::receive(int fd, std::uint32_t number, std::error_code& failure) {
    if (fd < 0) return true;
    // Every attempt is one failed receive or one datagram taken; several come per system call.
    std::size_t taken = 0;
    for (int attempt = 0; attempt < max_attempts && (turn_budget_ == 0 || taken < turn_budget_);) {
        const int n = received_.receive(fd);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            std::error_code e(errno, std::generic_category());
            ++attempt;
            if (errno == EINTR || sys::is_icmp_report(e)) continue;
            failure = e;
            return false;
        }
        if (n == 0) return true;
        const Instant now = clock();
        // The system call's datagrams (joined runs cut apart), their transport messages opened
        // together first, then each handed over in the order it came.
        batch_.clear();
        received_.cut(n, batch_);
        batch_views_.clear();
        for (const auto& d : batch_) batch_views_.push_back(d.bytes);
        struct Finish {
            node::Engine& engine;
            ~Finish() { engine.finish_open_ahead(); }
        } finish{*engine_};
        engine_->open_ahead(batch_views_);
        for (const auto& d : batch_) {
            take(number, d.from, d.bytes, now);
            taken += d.bytes.size();
        }
        attempt += n;
    }
    return true;
}

bool Node::take_received(std::error_code& failure) {
    std::size_t taken = 0;
    while (turn_budget_ == 0 || taken < turn_budget_) {
        ReceiveStage::Batch* batch = receiver_->next();
        if (batch == nullptr) break;
        const Instant now = clock();
        // The engine opens with the stage's results in place of its own batch while it handles
        // these datagrams; both go back where they were on every way out.
        struct Return {
            node::Engine& engine;
            ReceiveStage& stage;
            ReceiveStage::Batch* batch;
            ~Return() {
                engine.finish_open_ahead();
                engine.swap_opened(batch->opened);
                stage.give_back(batch);
            }
        } back{*engine_, *receiver_, batch};
        engine_->swap_opened(batch->opened);
        for (const auto& d : batch->datagrams) {
            take(0, d.from, d.bytes, now);
            taken += d.bytes.size();
        }
    }
    if (auto e = receiver_->take_failure()) {
        failure = e;
        return false;
    }
    return true;
}

void Node::block_flooders() {
    if (engine_->blocked_senders_changed() == blocked_applied_) return;
    blocked_applied_ = engine_->blocked_senders_changed();
    HandshakeBlock block;
    for (const auto& b : engine_->blocked_senders()) {
        if (b.address.v6) block.v6.push_back({b.address.ip[0], b.address.ip[1], b.address.ip[2], b.address.ip[3],
                                              b.address.ip[4], b.address.ip[5], b.address.ip[6], b.address.ip[7]});
        else block.v4.push_back(b.address.ip4());
    }
    sockets_.block_handshakes(std::move(block));
}

void Node::publish_receive_keys(bool always) {
    if (!receiver_ || (!always && engine_->receive_keys_changed() == keys_published_)) return;
    keys_published_ = engine_->receive_keys_changed();
    ReceiveKeyList keys;
    engine_->receive_keys(keys);
    receiver_->publish(std::move(keys));
}

bool Node::receive_stage_wanted() {
    const char* setting = std::getenv("QUILLMERE_RECEIVE_STAGE");
    return setting != nullptr && std::string_view(setting) == "1";
}

bool Node::receive_on_own_thread() {
    if (receiver_) return true;
    std::error_code error;
    receiver_ = ReceiveStage::create(sockets_, stream_receive_budget, error);
    if (!receiver_) return false;
    publish_receive_keys(true);
    return true;
}

void Node::take(std::uint32_t number, const SocketAddr& from, std::span<const std::uint8_t> bytes, Instant now) {
    const bool handshake = !bytes.empty() && (bytes[0] == 1 || bytes[0] == 2);
    if (handshake && handshakes_this_turn_++ >= max_handshakes_per_turn) return;
    // Beyond the first few of a turn, initiations wait for its end: answering one costs
    // Diffie-Hellman work, so under a flood the turn's transport data goes first. The first few
    // stay in place, where they arrived: a handshake both sides start at once settles on one
    // session pair only when each side sees the messages in the order they came. Responses always
    // stay in place: data that follows one in the turn needs its session.
    if (handshake && bytes[0] == 1 && initiations_this_turn_++ >= initiations_in_place) {
        if (initiations_.size() <= initiations_used_) initiations_.emplace_back();
        HeldInitiation& held = initiations_[initiations_used_++];
        held.number = number;
        held.from = from;
        held.bytes.assign(bytes.begin(), bytes.end());
        return;
    }
    engine_->handle_datagram_on(now, number, from, bytes);
}

void Node::take_initiations() {
    const Instant now = clock();
    for (std::size_t i = 0; i < initiations_used_; ++i)
        engine_->handle_datagram_on(now, initiations_[i].number, initiations_[i].from, initiations_[i].bytes);
    initiations_used_ = 0;
}

std::error_code Node::process() {
    handshakes_this_turn_ = 0;
    initiations_this_turn_ = 0;
    std::error_code failure;
    bool failed = false;
    // The streams are pumped once for everything this turn receives (released on every way out).
    struct PumpHold {
        node::Engine& engine;
        bool released = false;
        explicit PumpHold(node::Engine& e) : engine(e) { engine.hold_stream_pump(); }
        void release() {
            released = true;
            engine.release_stream_pump(clock());
        }
        ~PumpHold() {
            if (released) return;
            try {
                engine.release_stream_pump(clock());
            } catch (...) {
            }
        }
    } hold(*engine_);
    if (receiver_) {
        if (!take_received(failure)) failed = true;
    } else {
        for (int fd : sockets_.fds())
            if (!receive(fd, 0, failure)) {
                failed = true;
                break;
            }
    }
    for (auto it = side_ports_.begin(); it != side_ports_.end();) {
        std::error_code side_failure;
        bool ok = true;
        for (int fd : it->sockets.fds())
            if (!receive(fd, it->number, side_failure)) ok = false;
        if (ok) ++it;
        else it = side_ports_.erase(it);
    }
    take_initiations();
    hold.release();
    Instant now = clock();
    if (now >= engine_->poll_timeout(now)) {
        engine_->set_wall_clock(now, std::chrono::system_clock::now());
        engine_->handle_timeout(now);
    }
    flush();
    publish_receive_keys();
    block_flooders();
    if (now >= next_maintenance_) {
        next_maintenance_ = now + maintenance_every;
        maintain_sockets();
    }
    if (failed) {
        if (last_recovery_ && now - *last_recovery_ < std::chrono::seconds(5)) return failure;
        last_recovery_ = now;
        network_changed(true);
    }
    return {};
}

void Node::send_on_own_thread() {
    if (!stage_) stage_ = std::make_unique<SendStage>(sockets_, engine_->crypto_threads());
}

void Node::flush() {
    const bool seal_later = stage_ && engine_->end_seal_batch_later(stage_seal_);
    if (!stage_) engine_->end_seal_batch();
    Instant now = clock();
    outgoing_.clear();
    while (auto t = engine_->poll_transmit()) {
        if (t->socket == 0) {
            outgoing_.push_back(std::move(*t));
            continue;
        }
        auto it = std::find_if(side_ports_.begin(), side_ports_.end(),
                               [&](const SidePort& s) { return s.number == t->socket; });
        if (it == side_ports_.end()) {
            SocketAddr any = sockets_.listen();
            any.port = 0;
            std::error_code error;
            auto fresh = Sockets::bind(any, error);
            if (!fresh) continue;
            if (side_ports_.size() >= max_side_ports) {
                auto in_use = engine_->fresh_ports_in_use();
                auto victim = std::min_element(side_ports_.begin(), side_ports_.end(),
                                               [&](const SidePort& a, const SidePort& b) {
                                                   bool ua = std::count(in_use.begin(), in_use.end(), a.number) != 0;
                                                   bool ub = std::count(in_use.begin(), in_use.end(), b.number) != 0;
                                                   if (ua != ub) return !ua;
                                                   return a.last_used < b.last_used;
                                               });
                side_ports_.erase(victim);
            }
            side_ports_.push_back(SidePort{now, std::move(*fresh), t->socket});
            it = side_ports_.end() - 1;
        }
        it->last_used = now;
        it->sockets.send(t->to, t->bytes);
    }
    if (stage_) {
        // Unless the stage is idle and nothing waits to be sealed, the datagrams queue behind
        // those it has, to keep their order.
        if (seal_later || !stage_->idle()) stage_->send(outgoing_, seal_later ? &stage_seal_ : nullptr);
        stage_->collect(stage_sent_);
        for (node::Bytes& b : stage_sent_) engine_->recycle(std::move(b));
        stage_sent_.clear();
    }
    if (outgoing_.empty()) return;
    outgoing_views_.clear();
    for (const node::Transmit& t : outgoing_) outgoing_views_.push_back(Outgoing{&t.to, t.bytes});
    sockets_.send_many(outgoing_views_);
    for (node::Transmit& t : outgoing_) engine_->recycle(std::move(t.bytes));
    outgoing_.clear();
}

bool Node::maintain_sockets() {
    Instant now = clock();
    auto in_use = engine_->fresh_ports_in_use();
    std::erase_if(side_ports_, [&](const SidePort& s) {
        return std::count(in_use.begin(), in_use.end(), s.number) == 0 && now - s.last_used >= maintenance_every;
    });
    if (stage_) stage_->drain();
    if (!sockets_.any()) {
        network_changed(true);
        return sockets_.any();
    }
    if (sockets_.off_wanted_port() && engine_->can_move_socket()) {
        bool moved = false;
        {
            ReceiverPause pause(receiver_.get());
            moved = sockets_.reclaim_port();
        }
        if (!moved) return false;
        refresh_addresses();
        engine_->network_changed(now);
        flush();
        return true;
    }
    return false;
}

void Node::network_changed(bool rebind) {
    if (rebind) {
        if (stage_) stage_->drain();
        {
            ReceiverPause pause(receiver_.get());
            sockets_.rebind(!engine_->can_move_socket());
        }
        side_ports_.clear();
    }
    Instant now = clock();
    refresh_addresses();
    engine_->network_changed(now);
    flush();
}

std::error_code Node::poll(std::chrono::nanoseconds timeout, int also_readable) {
    Instant now = clock();
    auto wait = std::min<std::chrono::nanoseconds>(engine_->poll_timeout(now) - now, timeout);
    if (timeout.count() != 0) wait = std::max<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(1));
    if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
    auto list = fds();
    // First, so that the cap on the number of waited descriptors never drops it.
    if (also_readable >= 0) list.insert(list.begin(), also_readable);
    if (auto e = sys::wait_readable(list, wait)) return e;
    return process();
}

std::vector<int> Node::fds() const {
    auto out = receiver_ ? std::vector<int>{receiver_->ready_fd()} : sockets_.fds();
    for (const auto& s : side_ports_)
        for (int fd : s.sockets.fds()) out.push_back(fd);
    return out;
}

std::vector<std::uint16_t> Node::side_ports() const {
    std::vector<std::uint16_t> out;
    for (const auto& s : side_ports_) out.push_back(s.sockets.local_port());
    return out;
}

std::vector<std::pair<node::Key, std::uint32_t>> Node::replace_engine(const config::NodeConfig& config) {
    auto kept = engine_->fresh_ports_by_peer();
    std::erase_if(side_ports_, [&](const SidePort& s) {
        return std::none_of(kept.begin(), kept.end(), [&](const auto& e) { return e.second == s.number; });
    });
    engine_ = std::make_unique<node::Engine>(config, clock());
    fit_to_engine();
    publish_receive_keys(true);
    blocked_applied_ = ~std::uint64_t{0};
    block_flooders();
    refresh_addresses();
    return kept;
}

bool Node::add_peer(const node::PeerConfig& config) { return engine_->add_peer(config, clock()); }

void Node::send_packet(std::span<const std::uint8_t> packet) {
    engine_->send_packet(clock(), packet);
    flush();
}

void Node::send_udp(const node::Ipv4& destination, std::uint16_t port, std::span<const std::uint8_t> payload) {
    engine_->send_udp(destination, port, payload, clock());
    flush();
}

}  // namespace quillmere_net::net
