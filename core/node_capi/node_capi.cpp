// The node functions of the C interface: each takes the node's mutex for one operation of the
// engine or the node, sends what it queued when the table says so, releases the mutex and
// wakes the engine turn. Nothing thrown inside leaves: every function catches and answers its
// failure value.
#include <cstring>
#include <string_view>

#include "core/capi/result_buffer.h"
#include "core/config/node_config.h"
#include "core/include/quillmere_net.h"
#include "core/node/runtime.h"
#include "core/relay_hook/node_relay.h"
#include "platform/bytes/byte_order.h"

// The opaque handle the C caller holds. It is the sole owner of the runtime, so deleting the
// handle destroys the runtime with it.
struct qm_node {
    std::unique_ptr<quillmere_net::net::Runtime> runtime;
};

namespace {

using namespace quillmere_net;
using net::Runtime;

// Reads exactly 32 bytes with no null or length check. The functions below test the pointer before
// they get here, and the C caller must supply the full 32 bytes.
node::Key key_of(const std::uint8_t* bytes) {
    node::Key k{};
    std::memcpy(k.data(), bytes, 32);
    return k;
}

// The view points into the caller's string and copies nothing, so it must not be kept beyond the
// call. Null and invalid UTF-8 both give no value.
std::optional<std::string_view> text_of(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view view(text);
    if (!capi::valid_utf8(view)) return std::nullopt;
    return view;
}

// One lock-and-call step: lock, run `op` with the node and now, flush when asked, unlock, wake.
template <class Op>
auto step(qm_node* handle, bool flush, Op&& op) {
    // `handle` is dereferenced without a test, so each caller rules out null first. If `op`
    // throws, the flush and the wake are skipped and the exception goes on to the caller's catch.
    auto& runtime = *handle->runtime;
    auto guard = runtime.lock();
    auto& node = *runtime.inner().node;
    // The clock is read once the lock is held, so time spent waiting for the mutex does not make
    // `now` stale for `op`.
    auto now = net::Node::clock();
    // A void result cannot be held in a variable while the lock is released, hence two branches
    // with the same order of steps.
    if constexpr (std::is_void_v<decltype(op(node, now))>) {
        op(node, now);
        if (flush) node.flush();
        guard.unlock();
        runtime.wake();
    } else {
        // `auto` stores the result by value, because it is returned after the unlock. An `op` must
        // not return a pointer or view into node state, since another thread may change that state
        // by then.
        auto result = op(node, now);
        if (flush) node.flush();
        // Unlocking before the wake keeps the woken turn from running straight into a mutex this
        // thread still holds.
        guard.unlock();
        runtime.wake();
        return result;
    }
}

// The peer whose overlay address a tunnel packet is sent to.
std::optional<node::Key> destination_peer(const node::Engine& engine, std::span<const std::uint8_t> packet) {
    // Reads the first byte unchecked, so the packet must not be empty. The high four bits are the
    // IP version: 0x45 gives 4 and 0x60 gives 6.
    const int version = packet[0] >> 4;
    // 40 bytes is the fixed IPv6 header, whose destination address lies in bytes 24 to 39.
    if (version == 6 && packet.size() >= 40) {
        node::Ipv6 ip{};
        std::copy(packet.begin() + 24, packet.begin() + 40, ip.begin());
        return engine.peer_for_address(ip);
    }
    // 20 bytes is the shortest IPv4 header, whose destination address lies in bytes 16 to 19,
    // ahead of any options.
    if (version == 4 && packet.size() >= 20) {
        node::Ipv4 ip{};
        std::copy(packet.begin() + 16, packet.begin() + 20, ip.begin());
        return engine.peer_for_address(ip);
    }
    return std::nullopt;
}

// Null, invalid UTF-8, text that is no address and an IPv4 address all give no value, so callers
// pass each of them on as "no prefix".
std::optional<std::array<std::uint8_t, 16>> prefix_of(const char* text) {
    auto view = text_of(text);
    if (!view) return std::nullopt;
    auto ip = candidates::parse_ip(*view);
    if (!ip || !ip->v6) return std::nullopt;
    return ip->ip;
}

qm_node* make_node(const config::Built& built) {
    std::error_code error;
    auto runtime = Runtime::create(built.config, built.stun_names, error);
    // The error code goes no further than here: the C caller sees a null handle whatever the
    // cause.
    if (!runtime) return nullptr;
    // Ownership passes to the C caller, who gives it back through `qm_node_free`.
    auto* handle = new qm_node{std::move(runtime)};
    return handle;
}

}  // namespace

extern "C" {

qm_node* qm_node_new(const uint8_t* private_key, uint16_t listen_port, bool lighthouse, uint32_t punch_timeout_ms) {
    if (private_key == nullptr) return nullptr;
    try {
        std::array<std::uint8_t, 32> key{};
        std::memcpy(key.data(), private_key, 32);
        return make_node(config::fixed_config(key, listen_port, lighthouse, punch_timeout_ms));
    } catch (...) {
        return nullptr;
    }
}

qm_node* qm_node_new2(const char* config_json) {
    auto text = text_of(config_json);
    if (!text) return nullptr;
    try {
        auto built = config::config_from_json(*text);
        // Text that is valid UTF-8 but not a usable configuration ends here, with the same null as
        // a failed start-up.
        if (!built) return nullptr;
        return make_node(*built);
    } catch (...) {
        return nullptr;
    }
}

void qm_node_free(qm_node* node) {
    if (node == nullptr) return;
    try {
        // The stop has its own try block so that the handle is still deleted when stopping throws.
        // No other call may be using the handle by now.
        node->runtime->stop();
    } catch (...) {
    }
    delete node;
}

bool qm_node_start(qm_node* node) {
    if (node == nullptr) return false;
    try {
        return node->runtime->start();
    } catch (...) {
        return false;
    }
}

void qm_node_stop(qm_node* node) {
    if (node == nullptr) return;
    try {
        // The handle stays allocated after a stop and still has to be freed.
        node->runtime->stop();
    } catch (...) {
    }
}

int32_t qm_node_poll(qm_node* node, uint32_t timeout_ms) {
    if (node == nullptr) return -1;
    try {
        // When the runtime is already running, this call does no work and merely paces the
        // caller's loop. The sleep is capped at 20 ms: a timeout of 500 sleeps 20, a timeout of 5
        // sleeps 5.
        if (node->runtime->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(timeout_ms, 20)));
            return 0;
        }
        // A true result from `poll_once` stands for failure and becomes -1.
        return node->runtime->poll_once(std::chrono::milliseconds(timeout_ms)) ? -1 : 0;
    } catch (...) {
        return -1;
    }
}

void qm_node_public_key(qm_node* node, uint8_t* out) {
    if (node == nullptr || out == nullptr) return;
    try {
        auto key = step(node, true, [](net::Node& n, auto) { return n.engine().public_key(); });
        // The key is a copy by now, so the caller's memory is written outside the lock. On failure
        // `out` is left as it was, and the void return does not report it.
        std::memcpy(out, key.data(), 32);
    } catch (...) {
    }
}

uint32_t qm_node_overlay_ip(qm_node* node) {
    if (node == nullptr) return 0;
    try {
        auto ip = step(node, true, [](net::Node& n, auto) { return n.engine().overlay_ip(); });
        return qm::bytes::be32(ip.data());
    } catch (...) {
        return 0;
    }
}

bool qm_node_overlay_ip6(qm_node* node, uint8_t* out) {
    if (node == nullptr || out == nullptr) return false;
    try {
        auto ip = step(node, true, [](net::Node& n, auto) { return n.engine().overlay_ip6(); });
        std::memcpy(out, ip.data(), 16);
        return true;
    } catch (...) {
        return false;
    }
}

uint16_t qm_node_local_port(qm_node* node) {
    if (node == nullptr) return 0;
    try {
        return step(node, false, [](net::Node& n, auto) { return n.local_port(); });
    } catch (...) {
        return 0;
    }
}

int64_t qm_node_local_candidates(qm_node* node, char* buffer, size_t capacity) {
    if (node == nullptr) return -3;
    try {
        auto text = step(node, true, [](net::Node& n, auto) { return n.engine().local_candidate_set().to_json(); });
        // The text was built under the lock but is copied into the caller's buffer after its
        // release, so the node is not held up by the copy.
        return capi::write_result(text, buffer, capacity);
    } catch (...) {
        return -3;
    }
}

int64_t qm_node_health(qm_node* node, char* buffer, size_t capacity) {
    if (node == nullptr) return -3;
    try {
        auto text = step(node, false, [&](net::Node& n, auto) {
            // One code for the whole node, 0 with a relay client and 1 without, is passed along
            // for each peer's report.
            std::uint8_t relay_code = node->runtime->inner().relay_client ? 0 : 1;
            std::string out = "[";
            bool first = true;
            for (const auto& key : n.engine().peer_keys()) {
                auto h = n.engine().health(key, relay_code, 1);
                // A peer without a health report is left out before the comma logic, so skipping
                // it leaves no stray comma in the array.
                if (!h) continue;
                auto body = h->to_json();  // {"route":...}
                if (!first) out += ",";
                first = false;
                // Splices the key into the peer's own object by dropping that object's opening
                // brace: {"route":...} becomes {"public_key":"...","route":...}. This needs the
                // body to have at least one field, or the comma would be left hanging.
                out += "{\"public_key\":\"" + node::key_hex(key) + "\"," + body.substr(1);
            }
            return out + "]";
        });
        return capi::write_result(text, buffer, capacity);
    } catch (...) {
        return -3;
    }
}

int64_t qm_node_peer_stats(qm_node* node, const uint8_t* key, char* buffer, size_t capacity) {
    if (node == nullptr || key == nullptr) return -3;
    try {
        auto text = step(node, true, [&](net::Node& n, auto now) { return n.engine().peer_stats(key_of(key), now); });
        // No statistics for this key counts as a failure, unlike an empty list elsewhere.
        if (!text) return -3;
        return capi::write_result(*text, buffer, capacity);
    } catch (...) {
        return -3;
    }
}

uint8_t qm_node_path(qm_node* node, const uint8_t* key) {
    if (node == nullptr || key == nullptr) return 0;
    try {
        return step(node, true, [&](net::Node& n, auto) {
            return static_cast<uint8_t>(n.engine().path(key_of(key)).kind);
        });
    } catch (...) {
        return 0;
    }
}

bool qm_node_add_mapped_candidate(qm_node* node, const char* address) {
    auto text = text_of(address);
    if (!text) return false;
    // The address is parsed before the lock is taken, so malformed text is turned away without
    // disturbing the node.
    auto parsed = candidates::parse_socket_addr(*text);
    if (!parsed || node == nullptr) return false;
    try {
        step(node, true, [&](net::Node& n, auto) { n.engine().add_mapped_candidate(*parsed); });
        return true;
    } catch (...) {
        return false;
    }
}

void qm_node_network_changed(qm_node* node, const char* nat64_prefix) {
    if (node == nullptr) return;
    try {
        // Goes to the runtime directly instead of through `step`, so no flush or wake is added
        // here. A null or unusable prefix arrives as no value.
        node->runtime->network_changed(prefix_of(nat64_prefix));
    } catch (...) {
    }
}

void qm_node_set_nat64_prefix(qm_node* node, const char* prefix) {
    if (node == nullptr) return;
    try {
        node->runtime->set_nat64_prefix(prefix_of(prefix));
    } catch (...) {
    }
}

void qm_node_refresh(qm_node* node) {
    if (node == nullptr) return;
    try {
        node->runtime->refresh();
    } catch (...) {
    }
}

bool qm_node_add_peer(qm_node* node, const uint8_t* key, bool lighthouse, const char* endpoint) {
    if (node == nullptr || key == nullptr) return false;
    std::optional<candidates::SocketAddr> at;
    // A null endpoint is allowed and adds the peer without one. An endpoint that is given but
    // cannot be parsed fails the whole call, so the host does not end up with a peer lacking the
    // address it asked for.
    if (endpoint != nullptr) {
        auto text = text_of(endpoint);
        if (!text) return false;
        at = candidates::parse_socket_addr(*text);
        if (!at) return false;
    }
    try {
        return step(node, true, [&](net::Node& n, auto now) {
            node::PeerConfig config;
            config.public_key = key_of(key);
            config.lighthouse = lighthouse;
            config.endpoint = at;
            // Carries over the mark the engine already holds for this key, so adding a peer again
            // does not overwrite what `qm_node_set_peer_own` set.
            config.own = n.engine().peer_is_own(config.public_key);
            return n.engine().add_peer(config, now);
        });
    } catch (...) {
        return false;
    }
}

bool qm_node_remove_peer(qm_node* node, const uint8_t* key) {
    if (node == nullptr || key == nullptr) return false;
    try {
        return step(node, false, [&](net::Node& n, auto) {
            // The relay, when there is one, drops the peer in the same locked step as the engine,
            // so no other step sees the peer gone from just one of them. It is told even if the
            // engine then finds no such peer.
            if (auto& relay = node->runtime->inner().relay) relay->forget(key_of(key));
            return n.engine().remove_peer(key_of(key));
        });
    } catch (...) {
        return false;
    }
}

bool qm_node_set_peer_candidates(qm_node* node, const uint8_t* key, const char* json) {
    auto text = text_of(json);
    if (!text || key == nullptr || node == nullptr) return false;
    try {
        // Parsing needs no node state and is done before the lock. `set` points into `parsed`,
        // which therefore has to outlive the step that uses it.
        auto parsed = candidates::CandidateSet::parse(*text);
        auto* set = std::get_if<candidates::CandidateSet>(&parsed);
        if (set == nullptr) return false;
        return step(node, true,
                    [&](net::Node& n, auto now) { return n.engine().set_peer_candidates(key_of(key), *set, now); });
    } catch (...) {
        return false;
    }
}

bool qm_node_set_peer_own(qm_node* node, const uint8_t* key, bool own) {
    if (node == nullptr || key == nullptr) return false;
    try {
        return step(node, true, [&](net::Node& n, auto now) { return n.engine().set_peer_own(key_of(key), own, now); });
    } catch (...) {
        return false;
    }
}

void qm_node_send_packet(qm_node* node, const uint8_t* packet, size_t length) {
    if (node == nullptr || packet == nullptr) return;
    try {
        step(node, true, [&](net::Node& n, auto now) {
            // The relay hears which peer is about to be sent to before the engine gets the packet.
            // The length test protects the read of the first byte in `destination_peer`. A packet
            // with no known destination skips the notice but still goes to the engine.
            if (auto& relay = node->runtime->inner().relay; relay && length > 0) {
                if (auto peer = destination_peer(n.engine(), std::span<const std::uint8_t>(packet, length)))
                    relay->sending(n.engine(), *peer, now);
            }
            n.engine().send_packet(now, std::span<const std::uint8_t>(packet, length));
        });
    } catch (...) {
    }
}

int64_t qm_node_next_packet(qm_node* node, uint8_t* buffer, size_t capacity) {
    if (node == nullptr) return 0;
    try {
        return step(node, false, [&](net::Node&, auto) -> int64_t {
            auto& packets = node->runtime->inner().packets;
            if (packets.empty()) return 0;
            auto& front = packets.front();
            auto length = static_cast<int64_t>(front.size());
            // A missing or short buffer leaves the packet in the queue and answers its size
            // negated. A 1400-byte packet with room for 1000 gives -1400; a retry with room for
            // 1400 gives 1400 and removes it. Zero means nothing is queued, or a failure.
            if (buffer == nullptr || capacity < front.size()) return -length;
            std::memcpy(buffer, front.data(), front.size());
            // `front` refers into the queue, so the packet is popped after its bytes are copied
            // out.
            packets.pop_front();
            return length;
        });
    } catch (...) {
        return 0;
    }
}

int32_t qm_node_send_datagram(qm_node* node, const uint8_t* key, const uint8_t* data, size_t length) {
    if (node == nullptr || key == nullptr || (data == nullptr && length > 0)) return -3;
    try {
        return step(node, true, [&](net::Node& n, auto now) -> int32_t {
            // Datagrams are refused on a node without streams, with the same -3 as other failures.
            if (!n.engine().has_streams()) return -3;
            // A null pointer is allowed for a datagram of length 0. The engine then gets the
            // address of this byte, so its span is never built on null.
            static const std::uint8_t empty = 0;
            auto err = n.engine().send_datagram(now, key_of(key),
                                                std::span<const std::uint8_t>(data ? data : &empty, length));
            return err ? -3 : 0;
        });
    } catch (...) {
        return -3;
    }
}

void qm_node_set_datagram_callback(qm_node* node, qm_datagram_callback fn, void* context) {
    if (node == nullptr) return;
    try {
        // Declared outside the step so that the replaced callback is released after the mutex, not
        // under it.
        std::shared_ptr<net::Callback<net::DatagramFn>> old;
        step(node, false, [&](net::Node&, auto) {
            auto& slot = node->runtime->inner().datagram_callback;
            // The move leaves the slot empty, so a null `fn` simply removes the callback.
            // `context` is stored as given, and the host has to keep it valid while the callback
            // is in place.
            old = std::move(slot);
            if (fn != nullptr) slot = std::make_shared<net::Callback<net::DatagramFn>>(net::Callback<net::DatagramFn>{fn, context});
        });
    } catch (...) {
    }
}

void qm_node_set_event_callback(qm_node* node, qm_event_callback fn, void* context) {
    if (node == nullptr) return;
    try {
        std::shared_ptr<net::Callback<net::EventFn>> old;
        step(node, false, [&](net::Node&, auto) {
            auto& slot = node->runtime->inner().event_callback;
            // The same exchange as for the datagram callback: out under the lock, released after
            // it.
            old = std::move(slot);
            if (fn != nullptr) slot = std::make_shared<net::Callback<net::EventFn>>(net::Callback<net::EventFn>{fn, context});
        });
    } catch (...) {
    }
}

// --- streams ---

bool qm_node_listen(qm_node* node, uint16_t port) {
    if (node == nullptr) return false;
    try {
        return step(node, true, [&](net::Node& n, auto) { return n.engine().listen(port); });
    } catch (...) {
        return false;
    }
}

int64_t qm_node_accept(qm_node* node, uint16_t port, uint8_t* out) {
    if (node == nullptr) return -3;
    try {
        auto got = step(node, true, [&](net::Node& n, auto now) -> std::optional<std::pair<std::uint64_t, node::Key>> {
            // Id 0 marks a node without streams, to keep it apart from "no connection waiting",
            // which is an empty value. Below, the empty value becomes 0 and the marker becomes -3,
            // so this relies on no accepted stream having id 0.
            if (!n.engine().has_streams()) return std::pair<std::uint64_t, node::Key>{0, {}};
            return n.engine().accept(now, port);
        });
        if (!got) return 0;
        if (got->first == 0) return -3;
        // `out` may be null when the host does not want the peer's key; otherwise it needs room
        // for 32 bytes.
        if (out != nullptr) std::memcpy(out, got->second.data(), 32);
        return static_cast<int64_t>(got->first);
    } catch (...) {
        return -3;
    }
}

int64_t qm_stream_connect(qm_node* node, const uint8_t* key, uint16_t port) {
    if (node == nullptr || key == nullptr) return -3;
    try {
        return step(node, true, [&](net::Node& n, auto now) -> int64_t {
            auto id = n.engine().connect(now, key_of(key), port);
            // An unknown peer, a node without streams and a refusal by the stack all come out as
            // -3.
            return id ? static_cast<int64_t>(*id) : -3;
        });
    } catch (...) {
        return -3;
    }
}

namespace {
int64_t io_result(const quillmere_net::node::StreamIo& r) {
    if (const auto* n = std::get_if<std::size_t>(&r)) return *n > 0 ? static_cast<int64_t>(*n) : 0;
    // The complement maps the failure enum onto the C codes: would_block 0 gives -1, closed 1
    // gives -2, not_found 2 gives -3. Renumbering the enum would change what the host sees.
    return ~static_cast<int64_t>(std::get<quillmere_net::node::StreamFailure>(r));
}
}  // namespace

int64_t qm_stream_read(qm_node* node, int64_t id, uint8_t* buffer, size_t capacity) {
    // Ids handed to the host are positive, so the sign is checked before the casts to unsigned
    // below. A zero capacity is refused here, so a zero count from the stack cannot come from an
    // empty buffer.
    if (node == nullptr || id <= 0 || buffer == nullptr || capacity == 0) return -3;
    try {
        return step(node, true, [&](net::Node& n, auto now) -> int64_t {
            auto r = io_result(n.engine().stream_read(now, static_cast<std::uint64_t>(id),
                                                      std::span<std::uint8_t>(buffer, capacity)));
            // A read that moved nothing is reported as -1, the same as would_block, so the host
            // never gets 0 from this function. A finished stream gives -2.
            return r == 0 ? -1 : r;
        });
    } catch (...) {
        return -3;
    }
}

int64_t qm_stream_write(qm_node* node, int64_t id, const uint8_t* data, size_t length) {
    if (node == nullptr || id <= 0 || (data == nullptr && length > 0)) return -3;
    // An empty write succeeds without taking the lock or looking up the id, so a 0 here does not
    // show that the stream exists.
    if (length == 0) return 0;
    try {
        return step(node, true, [&](net::Node& n, auto now) -> int64_t {
            return io_result(n.engine().stream_write(now, static_cast<std::uint64_t>(id),
                                                     std::span<const std::uint8_t>(data, length)));
        });
    } catch (...) {
        return -3;
    }
}

int64_t qm_stream_unsent(qm_node* node, int64_t id) {
    if (node == nullptr || id <= 0) return -3;
    try {
        return step(node, true, [&](net::Node& n, auto) -> int64_t {
            auto q = n.engine().stream_unsent(static_cast<std::uint64_t>(id));
            // 0 is a real answer, an empty queue; an unknown stream gives -3.
            return q ? static_cast<int64_t>(*q) : -3;
        });
    } catch (...) {
        return -3;
    }
}

int64_t qm_stream_not_sent(qm_node* node, int64_t id) {
    if (node == nullptr || id <= 0) return -3;
    try {
        return step(node, true, [&](net::Node& n, auto) -> int64_t {
            auto q = n.engine().stream_not_sent(static_cast<std::uint64_t>(id));
            // As above, 0 means nothing is left to send for the first time, while -3 means no such
            // stream.
            return q ? static_cast<int64_t>(*q) : -3;
        });
    } catch (...) {
        return -3;
    }
}

bool qm_stream_close(qm_node* node, int64_t id) {
    if (node == nullptr) return false;
    try {
        // The callback is taken out in a step of its own before the close, so wake-ups from the
        // closing stream no longer find it in the map. It goes even if the close itself then
        // fails.
        std::shared_ptr<net::Callback<net::StreamFn>> old;
        step(node, false, [&](net::Node&, auto) {
            auto& callbacks = node->runtime->inner().stream_callbacks;
            if (auto it = callbacks.find(static_cast<std::uint64_t>(id)); it != callbacks.end()) {
                old = std::move(it->second);
                callbacks.erase(it);
            }
        });
        // Releases this reference between the two steps, while the mutex is not held.
        old.reset();
        // The id is tested after the removal. A negative id turns into a huge unsigned key there,
        // which `qm_stream_set_callback` never stores.
        if (id <= 0) return false;
        return step(node, true, [&](net::Node& n, auto now) {
            return n.engine().stream_close(now, static_cast<std::uint64_t>(id));
        });
    } catch (...) {
        return false;
    }
}

void qm_stream_set_callback(qm_node* node, int64_t id, qm_stream_callback fn, void* context) {
    if (node == nullptr || id <= 0) return;
    try {
        auto sid = static_cast<std::uint64_t>(id);
        // Notes whether unread bytes are queued already. An unknown stream counts as not waiting,
        // and its callback is still stored.
        bool waiting = step(node, true, [&](net::Node& n, auto) {
            auto q = n.engine().stream_waiting(sid);
            return q && *q > 0;
        });
        std::shared_ptr<net::Callback<net::StreamFn>> old;
        step(node, false, [&](net::Node&, auto) {
            auto& inner = node->runtime->inner();
            auto& callbacks = inner.stream_callbacks;
            // The old callback is moved out whether it is being replaced or removed, so its
            // release happens after the lock.
            if (auto it = callbacks.find(sid); it != callbacks.end()) old = std::move(it->second);
            if (fn != nullptr) {
                callbacks[sid] = std::make_shared<net::Callback<net::StreamFn>>(net::Callback<net::StreamFn>{fn, context});
                // Data that arrived before the callback was set would otherwise wait for more.
                if (waiting) inner.pending_wakeups.emplace_back(sid, 1);
            } else {
                callbacks.erase(sid);
            }
        });
    } catch (...) {
    }
}

// --- relay ---

int32_t qm_node_enable_vpn_relay(qm_node* node, const uint8_t* private_key) {
    if (node == nullptr || private_key == nullptr) return 0;
    try {
        // A weak pointer lets the relay wake the turn without keeping the waker alive.
        std::weak_ptr<sys::Waker> waker = node->runtime->shared()->waker;
        return step(node, false, [&](net::Node& n, auto now) -> int32_t {
            keys::NodeKey key(key_of(private_key));
            // The relay acts under the node's own identity, so a private key whose public half
            // differs from the engine's is refused with 0.
            if (key.public_key() != n.engine().public_key()) return 0;
            auto& inner = node->runtime->inner();
            // A second call keeps the relay that is already there and answers 1. If creating one
            // yields null, `relay_client` stays false, the answer is 0, and a later call may try
            // again.
            if (!inner.relay) {
                inner.relay = relay_hook::make_on_demand(key, waker, now);
                inner.relay_client = inner.relay != nullptr;
            }
            return inner.relay_client ? 1 : 0;
        });
    } catch (...) {
        return 0;
    }
}

void qm_node_disable_vpn_relay(qm_node* node) {
    if (node == nullptr) return;
    try {
        std::unique_ptr<net::RelayHook> dropped;
        step(node, false, [&](net::Node& n, auto) {
            auto& inner = node->runtime->inner();
            if (!inner.relay) return;
            // Moving the relay out under the lock hides it from later steps, while `dropped` keeps
            // it alive for the loop below.
            dropped = std::move(inner.relay);
            inner.relay_client = false;
            // The engine learns of each closed room in the same step. This has to come before the
            // reset, since the list of rooms is read from the relay itself.
            for (const auto& k : dropped->rooms()) n.engine().external_relay_closed(k);
        });
        // Ends the links outside the node's mutex.
        dropped.reset();
    } catch (...) {
    }
}

bool qm_node_vpn_relay_enabled(qm_node* node) {
    if (node == nullptr) return false;
    try {
        return step(node, false, [&](net::Node&, auto) { return node->runtime->inner().relay_client; });
    } catch (...) {
        return false;
    }
}

bool qm_node_set_service_answer(qm_node* node, bool allowed, uint64_t at) {
    if (node == nullptr) return false;
    try {
        // False may be the engine's own answer or an exception, and the host cannot tell which.
        return step(node, true, [&](net::Node& n, auto now) { return n.engine().set_service_answer(allowed, at, now); });
    } catch (...) {
        return false;
    }
}

bool qm_node_service_answer(qm_node* node, bool* allowed, uint64_t* at) {
    if (node == nullptr || allowed == nullptr || at == nullptr) return false;
    try {
        auto answer = step(node, true, [&](net::Node& n, auto) { return n.engine().service_answer(); });
        // The outputs are written only when an answer exists, so on false they keep their earlier
        // values.
        if (!answer) return false;
        *allowed = answer->allowed;
        *at = answer->at;
        return true;
    } catch (...) {
        return false;
    }
}

}  // extern "C"
