// The engine's stream operations for the host: listening, accepting only from known peers,
// connecting by peer key, and reading, writing and closing with the stream pump run at once so
// window updates, data, FINs and resets leave without waiting for the next turn.
#include "core/node/engine.h"

namespace quillmere_net::node {

// False covers both a node without streams and a port the stack would not take, so the host cannot
// tell the two apart.
bool Engine::listen(std::uint16_t port) { return streams_ && streams_->listen(port); }

void Engine::unlisten(std::uint16_t port) {
    if (streams_) streams_->unlisten(port);
}

std::optional<std::pair<std::uint64_t, Key>> Engine::accept(Instant now, std::uint16_t port) {
    if (!streams_) return std::nullopt;
    bool aborted = false;
    std::optional<std::pair<std::uint64_t, Key>> found;
    // Takes waiting streams oldest first until one comes from an overlay address that maps to a
    // known peer. With two strangers ahead of a peer, both are aborted and the third stream is
    // returned; an empty queue ends the loop with nothing found.
    while (auto next = streams_->accept(port)) {
        if (auto key = peer_for_overlay(next->second)) {
            found = std::pair{next->first, *key};
            break;
        }
        streams_->abort(next->first);
        aborted = true;
    }
    // One pump after the loop sends the resets of every stranger aborted above, whether or not a
    // peer's stream was found.
    if (aborted) pump_streams(now);
    return found;
}

std::optional<std::uint64_t> Engine::connect(Instant now, const Key& key, std::uint16_t port) {
    if (!streams_) return std::nullopt;
    // The stack dials an overlay address, not a key, so the peer must already be known for its
    // `ip` to be found.
    const Peer* p = find(key);
    if (p == nullptr) return std::nullopt;
    auto id = streams_->connect(p->ip, port);
    pump_streams(now);
    return id;
}

StreamIo Engine::stream_read(Instant now, std::uint64_t id, std::span<std::uint8_t> buffer) {
    if (!streams_) return StreamFailure::not_found;
    auto r = streams_->read(id, buffer);
    // Only a read that took bytes can have made room in the receive window, so a failure or a zero
    // count skips the pump.
    if (const auto* n = std::get_if<std::size_t>(&r); n && *n > 0) pump_streams(now);
    return r;
}

StreamIo Engine::stream_write(Instant now, std::uint64_t id, ByteView bytes) {
    if (!streams_) return StreamFailure::not_found;
    auto r = streams_->write(id, bytes);
    if (const auto* n = std::get_if<std::size_t>(&r); n && *n > 0) pump_streams(now);
    return r;
}

bool Engine::stream_close(Instant now, std::uint64_t id) {
    if (!streams_) return false;
    // The result is kept before the pump, which runs whatever the stack answered.
    bool closed = streams_->close(id);
    pump_streams(now);
    return closed;
}

bool Engine::stream_abort(Instant now, std::uint64_t id) {
    if (!streams_) return false;
    bool aborted = streams_->abort(id);
    pump_streams(now);
    return aborted;
}

// Answers the stack's `send_queue`. The count that leaves out bytes in flight comes from
// `stream_not_sent`.
std::optional<std::uint64_t> Engine::stream_unsent(std::uint64_t id) const {
    if (!streams_) return std::nullopt;
    return streams_->send_queue(id);
}

std::optional<std::uint64_t> Engine::stream_not_sent(std::uint64_t id) const {
    if (!streams_) return std::nullopt;
    return streams_->unsent(id);
}

std::optional<std::uint64_t> Engine::stream_waiting(std::uint64_t id) const {
    if (!streams_) return std::nullopt;
    return streams_->recv_queue(id);
}

// The peer is looked up anew on each call, so a stream whose address no longer maps to a peer
// gives nothing, just as an unknown id does.
std::optional<Key> Engine::stream_peer(std::uint64_t id) const {
    if (!streams_) return std::nullopt;
    auto remote = streams_->remote(id);
    if (!remote) return std::nullopt;
    return peer_for_overlay(*remote);
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> Engine::take_stream_wakeups() {
    if (!streams_) return {};
    return streams_->take_wakeups();
}

}  // namespace quillmere_net::node
