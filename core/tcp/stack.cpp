/*
 * Keeps the sockets of one local address in a table of slots and carries packets between them and
 * a queue of serialized outbound buffers. An arriving packet is parsed, matched to a connection or
 * else to a listener, processed by that socket, and answered at once where a reset or
 * acknowledgement is due. What the clock brings goes through poll, which lets the sockets dispatch
 * into the same queue; the caller empties it with take_outbound and can return used buffers
 * through give_back. Handles are slot numbers shared by the table, the connection index and the
 * listener lists, so those must change together.
 */
#include "core/tcp/stack.h"

#include <algorithm>

namespace quillmere_net::tcp {

class Stack::Sink final : public SegmentSink {
public:
    Sink(Stack& stack, std::size_t limit) : stack_(stack), limit_(limit) {}
    void emit(const Segment& segment) override { stack_.emit(segment); }
    // The limit counts what already waits in the queue, not just what this poll added; 0 means no
    // limit. Asking has a side effect: a yes marks the poll as cut short.
    bool full() const override {
        if (limit_ == 0 || stack_.outbound_.size() < limit_) return false;
        stack_.cut_short_ = true;
        return true;
    }

private:
    Stack& stack_;
    std::size_t limit_;
};

Stack::Stack(const InterfaceConfig& config)
    : config_(config),
      ring_store_(std::make_unique<RingStore>(config.ring_store)),
      rng_(config.seed ^ 0x9e3779b97f4a7c15ull) {
    if (config_.mtu < 120) config_.mtu = 120;
    // A xorshift state of zero stays zero, which a seed equal to the constant above would give;
    // each initial sequence number would then be 0.
    if (rng_ == 0) rng_ = 1;
}

Seq Stack::next_iss() {
    // xorshift64*: unpredictable enough once seeded from a secure source, and deterministic in tests.
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return Seq(static_cast<std::uint32_t>((rng_ * 0x2545f4914f6cdd1dull) >> 32));
}

// The slot freed last is reused first, so a handle kept after remove_socket can come to name
// another socket.
SocketHandle Stack::add_socket(const SocketConfig& config) {
    auto s = std::make_unique<Socket>(config, mss(), ring_store_.get());
    if (!free_handles_.empty()) {
        const SocketHandle h = free_handles_.back();
        free_handles_.pop_back();
        sockets_[h] = std::move(s);
        return h;
    }
    sockets_.push_back(std::move(s));
    return static_cast<SocketHandle>(sockets_.size() - 1);
}

// The address takes the top 32 bits, then 16 for each port: remote port 443 and local port 50000
// fill the low half with 443 * 65536 + 50000 = 29082448. The local address is left out, as receive
// admits a single one.
std::uint64_t Stack::connection_key(Endpoint remote, std::uint16_t local_port) {
    return std::uint64_t(remote.address) << 32 | std::uint64_t(remote.port) << 16 | local_port;
}

void Stack::index_connection(SocketHandle handle) {
    const Socket* s = socket(handle);
    if (!s || !s->remote()) return;
    connections_[connection_key(*s->remote(), s->local().port)] = handle;
}

void Stack::unindex(SocketHandle handle) {
    const Socket* s = socket(handle);
    if (!s) return;
    if (s->remote()) {
        auto it = connections_.find(connection_key(*s->remote(), s->local().port));
        // A later connection with the same endpoints may have taken over the entry, which must
        // then stay.
        if (it != connections_.end() && it->second == handle) connections_.erase(it);
    }
    auto l = listeners_.find(s->local().port);
    if (l != listeners_.end()) {
        std::erase(l->second, handle);
        if (l->second.empty()) listeners_.erase(l);
    }
}

void Stack::remove_socket(SocketHandle handle) {
    if (handle >= sockets_.size() || !sockets_[handle]) return;
    // Must come before the reset: the keys are read from the socket itself.
    unindex(handle);
    sockets_[handle].reset();
    free_handles_.push_back(handle);
}

Socket* Stack::socket(SocketHandle handle) {
    return handle < sockets_.size() ? sockets_[handle].get() : nullptr;
}

const Socket* Stack::socket(SocketHandle handle) const {
    return handle < sockets_.size() ? sockets_[handle].get() : nullptr;
}

std::size_t Stack::socket_count() const {
    return sockets_.size() - free_handles_.size();
}

bool Stack::listen(SocketHandle handle, std::uint16_t port) {
    Socket* s = socket(handle);
    if (!s || !s->listen({config_.address, port})) return false;
    listeners_[port].push_back(handle);
    return true;
}

bool Stack::connect(SocketHandle handle, Endpoint remote, std::uint16_t local_port, Instant now) {
    Socket* s = socket(handle);
    if (!s || !s->connect({config_.address, local_port}, remote, next_iss(), now)) return false;
    index_connection(handle);
    return true;
}

void Stack::receive(std::span<const std::uint8_t> packet, Instant now, bool batch, Checksums checksums) {
    auto parsed = parse_segment(packet, checksums);
    if (!std::holds_alternative<Segment>(parsed)) {
        ++dropped_;
        return;
    }
    const Segment& seg = std::get<Segment>(parsed);
    if (seg.destination.address != config_.address) {
        ++dropped_;
        return;
    }
    Socket* target = nullptr;
    SocketHandle from_listener = 0;
    bool was_listening = false;
    if (auto it = connections_.find(connection_key(seg.source, seg.destination.port)); it != connections_.end()) {
        Socket* s = socket(it->second);
        if (s && !s->is_listening() && s->matches(seg)) target = s;
    }
    if (!target && seg.has(flag::syn) && !seg.has(flag::ack)) {
        if (auto l = listeners_.find(seg.destination.port); l != listeners_.end()) {
            // Several sockets may listen on one port; each SYN takes the first still listening, so
            // three of them can accept three connections.
            for (const SocketHandle h : l->second) {
                Socket* s = socket(h);
                if (s && s->is_listening() && s->matches(seg)) {
                    target = s;
                    from_listener = h;
                    was_listening = true;
                    break;
                }
            }
        }
    }
    if (!target) {
        send_reset_for(seg);
        return;
    }
    const bool reset = target->process(seg, now, next_iss());
    if (was_listening && !target->is_listening()) {
        // The listening socket took the SYN and is a connection from now on.
        auto& list = listeners_[seg.destination.port];
        std::erase(list, from_listener);
        if (list.empty()) listeners_.erase(seg.destination.port);
        // Without this the peer's next segment, no longer a bare SYN, would match nothing and draw
        // a reset.
        index_connection(from_listener);
    }
    if (reset) {
        send_reset_for(seg);
        return;
    }
    // No limit here, so an acknowledgement is not held back by a full queue.
    Sink sink(*this, 0);
    target->flush_ack(now, sink, batch);
}

void Stack::send_reset_for(const Segment& seg) {
    // Answering a reset with a reset could go on between two peers without end.
    if (seg.has(flag::rst)) return;
    Segment r;
    r.source = seg.destination;
    r.destination = seg.source;
    if (seg.has(flag::ack)) {
        r.seq = seg.ack;
        r.flags = flag::rst;
    } else {
        r.seq = Seq(0);
        // Acknowledges what the segment occupied, so that the peer can tie the reset to it: a bare
        // SYN at 1000 gives 1001.
        r.ack = seg.seq + seg.sequence_length();
        r.flags = flag::rst | flag::ack;
    }
    ++resets_sent_;
    emit(r);
}

namespace {
constexpr std::size_t spare_outbound_limit = 1024;
constexpr std::size_t spare_outbound_largest = 65536;
}  // namespace

void Stack::emit(const Segment& seg) {
    // A buffer a sent packet left behind, so a segment costs no allocation once data flows.
    if (spare_outbound_.empty()) {
        outbound_.emplace_back();
    } else {
        outbound_.push_back(std::move(spare_outbound_.back()));
        spare_outbound_.pop_back();
    }
    // Serialized before returning, as the payload may point at a caller's local, like a window
    // probe's single byte.
    serialize_segment(seg, outbound_.back(), config_.headroom, config_.tailroom);
}

void Stack::give_back(std::vector<std::vector<std::uint8_t>>& used) {
    for (auto& b : used) {
        if (spare_outbound_.size() >= spare_outbound_limit) break;
        // Oversized buffers are let go, so the spares hold at most 1024 * 65536 bytes, 64 MiB.
        if (b.capacity() == 0 || b.capacity() > spare_outbound_largest) continue;
        spare_outbound_.push_back(std::move(b));
    }
    used.clear();
}

// True means a socket found the queue full: empty it and poll again, as data may still be waiting.
bool Stack::poll(Instant now, std::size_t limit) {
    cut_short_ = false;
    Sink sink(*this, limit);
    for (auto& s : sockets_) {
        if (s) s->dispatch(now, sink);
    }
    return cut_short_;
}

void Stack::peer_heard(std::uint32_t address, Instant now) {
    for (auto& s : sockets_) {
        if (!s) continue;
        const auto remote = s->remote();
        if (remote && remote->address == address) s->peer_heard(now);
    }
}

std::optional<Instant> Stack::poll_at() const {
    std::optional<Instant> at;
    for (const auto& s : sockets_) {
        if (!s) continue;
        const auto t = s->poll_at();
        if (t && (!at || *t < *at)) at = t;
    }
    return at;
}

std::optional<Duration> Stack::poll_delay(Instant now) const {
    const auto at = poll_at();
    if (!at) return std::nullopt;
    // A socket due immediately reports the clock's zero moment, which would otherwise give a
    // negative delay.
    if (*at <= now) return Duration(0);
    return std::chrono::duration_cast<Duration>(*at - now);
}

std::vector<std::vector<std::uint8_t>> Stack::take_outbound() {
    std::vector<std::vector<std::uint8_t>> out;
    out.swap(outbound_);
    return out;
}

}  // namespace quillmere_net::tcp
