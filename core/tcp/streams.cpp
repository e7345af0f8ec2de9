/*
 * Turns the sockets of one TCP stack into numbered streams for a host. Packets enter through
 * ingest(); poll() then runs the stack, moves finished handshakes into entries_, compares each
 * entry with what was last reported to build wake-ups, and returns the packets to send. Host calls
 * look an id up in entries_ and act on its socket. close() and abort() mark the entry released,
 * and a later poll() removes socket and entry together, so code holding an entry can count on its
 * socket.
 */
#include "core/tcp/streams.h"

#include <algorithm>

namespace quillmere_net::stream {

using tcp::State;

namespace {

// CloseWait counts, so a connection whose peer finished sending between two polls is still
// reported as connected.
bool is_open(State s) {
    return s == State::Established || s == State::FinWait1 || s == State::FinWait2 || s == State::CloseWait;
}

// CloseWait is left out: the peer has sent its FIN, so nothing follows what is already queued.
bool may_still_receive(State s) {
    return s == State::Listen || s == State::SynSent || s == State::SynReceived || s == State::Established ||
           s == State::FinWait1 || s == State::FinWait2;
}

}  // namespace

// Only the two given values are clamped; the other fields keep their defaults. clamped(0, 100)
// gives buffer 16384 and backlog 32.
StreamConfig StreamConfig::clamped(std::size_t buffer, std::size_t backlog) {
    StreamConfig c;
    c.buffer = std::clamp<std::size_t>(buffer, 16384, 16777216);
    c.backlog = std::clamp<std::size_t>(backlog, 1, 32);
    return c;
}

// An MTU of 1200 leaves 1160 bytes of payload per segment. If the seed's low 16 bits are 20000,
// next_port_ starts at 49152 + 4000 = 53152, and allocate_port() steps before it tries, so 53153
// comes first.
Streams::Streams(std::uint32_t address, const StreamConfig& config, Instant now, std::uint64_t seed)
    : config_(config),
      // One connection's two queues of storage stay with the node once used.
      stack_(tcp::InterfaceConfig{address, 16, 1200, seed, config.headroom, config.tailroom, 2 * config.buffer}),
      next_port_(static_cast<std::uint16_t>(49152 + (seed & 0xffff) % 16000)),
      last_now_(now) {}

tcp::SocketHandle Streams::new_socket() {
    tcp::SocketConfig c;
    c.rx_buffer = config_.buffer;
    c.tx_buffer = config_.buffer;
    c.nagle = false;
    c.ack_delay = std::chrono::milliseconds(5);
    c.keep_alive = config_.keep_alive;
    c.timeout = config_.timeout;
    return stack_.add_socket(c);
}

// A listening socket becomes the connection itself, so it serves one peer and poll() then fills
// its slot anew.
tcp::SocketHandle Streams::new_listener(std::uint16_t port) {
    const tcp::SocketHandle h = new_socket();
    stack_.listen(h, port);
    return h;
}

void Streams::ingest(ByteView packet, Instant now, tcp::Checksums checksums) {
    last_now_ = now;
    stack_.receive(packet, now, true, checksums);
}

std::vector<Bytes> Streams::poll(Instant now, std::size_t limit) {
    last_now_ = now;
    stack_.poll(now, limit);
    // These were aborted in an earlier poll. The stack has just run, so their resets are out;
    // removing the sockets before that would lose them.
    for (const auto h : refused_) stack_.remove_socket(h);
    refused_.clear();

    for (auto& [port, handles] : listeners_) {
        // `h` refers into the port's list, so assigning it replaces the socket in that slot and
        // the backlog keeps its size.
        for (auto& h : handles) {
            tcp::Socket* s = stack_.socket(h);
            const State st = s ? s->state() : State::Closed;
            if (st == State::Listen || st == State::SynReceived) continue;
            if (st == State::Closed) {
                // A handshake that failed: a fresh socket listens in its place.
                stack_.remove_socket(h);
                h = new_listener(port);
                continue;
            }
            auto& queue = pending_[port];
            // Past the bound the connection is reset without getting an id. Its socket waits in
            // refused_, for which poll_at() asks for another poll at once.
            if (queue.size() >= max_pending) {
                s->abort();
                refused_.push_back(h);
                h = new_listener(port);
                continue;
            }
            const std::uint64_t id = next_id_++;
            Entry e;
            e.socket = h;
            e.remote = s->remote() ? s->remote()->address : 0;
            e.port = port;
            // Set here because the event is pushed just below; the loop over entries_ would report
            // it again.
            e.connected_sent = true;
            add_entry(id, e);
            wakeups_.push_back({id, event::connected});
            queue.push_back(id);
            if (std::find(ready_ports_.begin(), ready_ports_.end(), port) == ready_ports_.end()) {
                ready_ports_.push_back(port);
            }
            h = new_listener(port);
        }
    }

    for (auto& [id, e] : entries_) {
        if (e.released) continue;
        const tcp::Socket* s = stack_.socket(e.socket);
        const State st = s->state();
        std::uint32_t mask = 0;
        if (is_open(st) && !e.connected_sent) {
            e.connected_sent = true;
            mask = event::connected | event::writable;
        }
        const std::uint64_t rq = s->recv_queue();
        const std::uint64_t sq = s->send_queue();
        // Readiness is reported on growth, not on level. If read() leaves 40 bytes and 10 more
        // arrive, 50 > 40 raises readable; the unread 40 alone raise nothing.
        if (rq > e.last_recv) mask |= event::readable;
        e.last_recv = rq;
        // The reverse for sending: 5000 queued bytes falling to 3000 raise writable, and 3000
        // becomes the new mark.
        if (sq < e.last_send) mask |= event::writable;
        e.last_send = sq;
        // Closed waits until the host has read everything queued. A connect() that fails gets it
        // without connected; one that opens and is ended by the peer between two polls, with no
        // data, gets 4 | 2 | 8 = 14.
        if (!may_still_receive(st) && rq == 0 && !e.closed_sent) {
            e.closed_sent = true;
            mask |= event::closed;
        }
        if (mask != 0) wakeups_.push_back({id, mask});
    }

    // A released entry stays while its socket finishes sending and closing, and holds its local
    // port meanwhile. An entry whose socket closed by itself stays until the host releases it.
    for (auto it = entries_.begin(); it != entries_.end();) {
        const tcp::Socket* s = stack_.socket(it->second.socket);
        if (it->second.released && (!s || s->state() == State::Closed || s->state() == State::TimeWait)) {
            stack_.remove_socket(it->second.socket);
            it = erase_entry(it);
        } else {
            ++it;
        }
    }
    return stack_.take_outbound();
}

// Refused sockets and packets already waiting need a poll right away, whatever the timers say.
std::optional<Instant> Streams::poll_at(Instant now) const {
    if (!refused_.empty() || stack_.has_outbound()) return now;
    const auto delay = stack_.poll_delay(now);
    if (!delay) return std::nullopt;
    return now + *delay;
}

bool Streams::listen(std::uint16_t port) {
    if (port == 0) return false;
    if (listeners_.count(port)) return true;
    std::vector<tcp::SocketHandle> handles;
    for (std::size_t i = 0; i < config_.backlog; ++i) handles.push_back(new_listener(port));
    listeners_.emplace(port, std::move(handles));
    pending_.try_emplace(port);
    return true;
}

// Connections already in pending_ are kept, and accept() can still return them.
void Streams::unlisten(std::uint16_t port) {
    auto it = listeners_.find(port);
    if (it == listeners_.end()) return;
    for (const auto h : it->second) stack_.remove_socket(h);
    listeners_.erase(it);
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> Streams::accept(std::uint16_t port) {
    auto q = pending_.find(port);
    if (q == pending_.end() || q->second.empty()) return std::nullopt;
    const std::uint64_t id = q->second.front();
    q->second.pop_front();
    auto e = entries_.find(id);
    if (e == entries_.end()) return std::nullopt;
    return std::pair{id, e->second.remote};
}

// Tries each of the 16384 ports from 49152 to 65535 once, going on from the last one tried and
// wrapping after 65535. Ports with a listener or an entry, even a released one, are passed over.
std::optional<std::uint16_t> Streams::allocate_port() {
    for (int i = 0; i < 16384; ++i) {
        next_port_ = next_port_ >= 65535 ? 49152 : static_cast<std::uint16_t>(next_port_ + 1);
        const std::uint16_t p = next_port_;
        if (listeners_.count(p)) continue;
        if (!port_use_.count(p)) return p;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Streams::connect(std::uint32_t remote, std::uint16_t port) {
    const auto local = allocate_port();
    if (!local) return std::nullopt;
    const tcp::SocketHandle h = new_socket();
    if (!stack_.connect(h, {remote, port}, *local, last_now_)) {
        stack_.remove_socket(h);
        return std::nullopt;
    }
    const std::uint64_t id = next_id_++;
    Entry e;
    e.socket = h;
    e.remote = remote;
    e.port = *local;
    add_entry(id, e);
    return id;
}

IoResult Streams::read(std::uint64_t id, std::span<std::uint8_t> buffer) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.released) return StreamError::NotFound;
    tcp::Socket* s = stack_.socket(it->second.socket);
    // Queued data is served before the state is looked at, so bytes that came before the peer's
    // close can still be read.
    if (s->recv_queue() > 0) {
        const auto n = s->recv(buffer);
        if (!n) return StreamError::Closed;
        it->second.last_recv = s->recv_queue();
        return *n;
    }
    return may_still_receive(s->state()) ? IoResult(StreamError::WouldBlock) : IoResult(StreamError::Closed);
}

IoResult Streams::write(std::uint64_t id, ByteView bytes) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.released) return StreamError::NotFound;
    tcp::Socket* s = stack_.socket(it->second.socket);
    const State st = s->state();
    // Nothing is queued during the handshake; a count of zero leaves the host to wait for
    // connected and writable.
    if (st == State::SynSent || st == State::SynReceived) return std::size_t(0);
    if (st != State::Established && st != State::CloseWait) return StreamError::Closed;
    const auto n = s->send(bytes);
    if (!n) return StreamError::Closed;
    it->second.last_send = s->send_queue();
    return *n;
}

bool Streams::close(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.released) return false;
    it->second.released = true;
    stack_.socket(it->second.socket)->close();
    return true;
}

bool Streams::abort(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.released) return false;
    it->second.released = true;
    stack_.socket(it->second.socket)->abort();
    return true;
}

void Streams::abort_remote(std::uint32_t address) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, e] : entries_) {
        if (e.remote == address) ids.push_back(id);
    }
    std::vector<std::uint64_t> was_pending;
    for (auto& [port, queue] : pending_) {
        for (auto q = queue.begin(); q != queue.end();) {
            if (std::find(ids.begin(), ids.end(), *q) != ids.end()) {
                was_pending.push_back(*q);
                q = queue.erase(q);
            } else {
                ++q;
            }
        }
    }
    for (const auto id : ids) {
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.released) continue;
        const bool pending = std::find(was_pending.begin(), was_pending.end(), id) != was_pending.end();
        // The event is pushed here because poll() skips released entries. Streams still waiting
        // for accept() get none.
        if (!pending && !it->second.closed_sent) {
            it->second.closed_sent = true;
            wakeups_.push_back({id, event::closed});
        }
        it->second.released = true;
        stack_.socket(it->second.socket)->abort();
    }
}

void Streams::add_entry(std::uint64_t id, const Entry& e) {
    entries_.emplace(id, e);
    port_use_[e.port] += 1;
}

// Entries on one port share a count. With three it goes 2, 1, 0, and the key must go with the
// last, since allocate_port() tests only whether it exists.
std::map<std::uint64_t, Streams::Entry>::iterator Streams::erase_entry(std::map<std::uint64_t, Entry>::iterator it) {
    auto use = port_use_.find(it->second.port);
    if (use != port_use_.end() && --use->second == 0) port_use_.erase(use);
    return entries_.erase(it);
}

std::optional<std::uint16_t> Streams::local_port(std::uint64_t id) const {
    const Entry* e = find(id);
    if (!e) return std::nullopt;
    return e->port;
}

// Finds released entries too, so their queues and state can be read until poll() erases them.
const Streams::Entry* Streams::find(std::uint64_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::uint32_t> Streams::remote(std::uint64_t id) const {
    const Entry* e = find(id);
    if (!e) return std::nullopt;
    return e->remote;
}

std::optional<std::uint64_t> Streams::recv_queue(std::uint64_t id) const {
    const Entry* e = find(id);
    if (!e) return std::nullopt;
    return stack_.socket(e->socket)->recv_queue();
}

std::optional<std::uint64_t> Streams::send_queue(std::uint64_t id) const {
    const Entry* e = find(id);
    if (!e) return std::nullopt;
    return stack_.socket(e->socket)->send_queue();
}

std::optional<std::uint64_t> Streams::unsent(std::uint64_t id) const {
    const Entry* e = find(id);
    if (!e) return std::nullopt;
    return stack_.socket(e->socket)->unsent();
}

std::optional<const char*> Streams::state_name(std::uint64_t id) const {
    const Entry* e = find(id);
    if (!e) return std::nullopt;
    return tcp::state_name(stack_.socket(e->socket)->state());
}

std::uint64_t Streams::open_streams() const {
    return static_cast<std::uint64_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& kv) { return !kv.second.released; }));
}

// One id can appear twice: an incoming stream with early data gives {id, 4} and then {id, 1} in
// the same poll.
std::vector<Wakeup> Streams::take_wakeups() {
    std::vector<Wakeup> out;
    out.swap(wakeups_);
    return out;
}

std::vector<std::uint16_t> Streams::take_ready_ports() {
    std::vector<std::uint16_t> out;
    out.swap(ready_ports_);
    return out;
}

}  // namespace quillmere_net::stream
