// The run time behind a node handle of the C interface: the node inside a shared state guarded
// by one mutex, the wake pipe, the next-packet queue, the host's callbacks and the engine
// thread "quillmere-net". Every C-interface call locks `Shared::mutex` for one operation and
// wakes the turn; a turn waits with the mutex released and calls back with it released, in
// the order events, datagrams, stream wake-ups. STUN names resolve on a short-lived thread
// that holds the shared state only weakly, one resolution at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/node/net_node.h"
#include "core/system/waker.h"

namespace quillmere_net::net {

using EventFn = void (*)(void* context, const char* json);
using DatagramFn = void (*)(void* context, const std::uint8_t* key, const std::uint8_t* data, std::size_t length);
using StreamFn = void (*)(void* context, std::uint64_t stream, std::uint32_t mask);

template <class Fn>
struct Callback {
    Fn fn = nullptr;
    void* context = nullptr;
};

inline constexpr std::size_t max_packets = 4096;

// The relay client as the run time and the C interface drive it (core/relay_hook builds it).
// Called under the node's mutex only.
class RelayHook {
public:
    virtual ~RelayHook() = default;
    virtual void pump(node::Engine& engine, node::Instant now) = 0;
    virtual void send_queued(node::Engine& engine, node::Instant now) = 0;
    virtual void sending(node::Engine& engine, const node::Key& peer, node::Instant now) = 0;
    virtual void network_changed(node::Engine& engine, node::Instant now) = 0;
    virtual void forget(const node::Key& peer) = 0;
    virtual std::vector<node::Key> rooms() const = 0;
};

// Everything the node's mutex guards.
struct Inner {
    std::unique_ptr<Node> node;
    std::deque<std::vector<std::uint8_t>> packets;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pending_wakeups;
    std::vector<std::string> stun_names;
    std::map<std::uint64_t, std::shared_ptr<Callback<StreamFn>>> stream_callbacks;
    std::shared_ptr<Callback<EventFn>> event_callback;
    std::shared_ptr<Callback<DatagramFn>> datagram_callback;
    bool network_changed = false;
    bool relay_client = false;  // whether `relay` is present
    std::unique_ptr<RelayHook> relay;
};

class Shared {
public:
    Shared(std::unique_ptr<Node> node, std::shared_ptr<sys::Waker> waker, std::vector<std::string> stun_names);

    // One engine turn: bounded wait on the sockets and the wake pipe, processing, delivery.
    std::error_code turn(std::chrono::nanoseconds bound);

    std::mutex mutex;
    Inner inner;  // guarded by `mutex`
    std::shared_ptr<sys::Waker> waker;
    std::mutex thread_id_mutex;
    std::optional<std::thread::id> thread_id;  // guarded by `thread_id_mutex`
    std::atomic<bool> running{false};
    // One STUN resolution at a time; a request while one runs is made once more afterwards.
    std::mutex resolve_mutex;
    bool resolving = false;      // guarded by `resolve_mutex`
    bool resolve_again = false;  // guarded by `resolve_mutex`
};

class Runtime {
public:
    static std::unique_ptr<Runtime> create(const config::NodeConfig& config, std::vector<std::string> stun_names,
                                           std::error_code& error);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    bool start();
    void stop();
    bool is_running() const { return shared_->running.load(); }
    std::error_code poll_once(std::chrono::nanoseconds timeout);
    void network_changed(const std::optional<std::array<std::uint8_t, 16>>& prefix);
    void set_nat64_prefix(const std::optional<std::array<std::uint8_t, 16>>& prefix);
    void refresh();
    void resolve_stun();
    void wake() const { shared_->waker->wake(); }
    std::unique_lock<std::mutex> lock() { return std::unique_lock(shared_->mutex); }
    Inner& inner() { return shared_->inner; }
    const std::shared_ptr<Shared>& shared() const { return shared_; }

private:
    explicit Runtime(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void apply_addresses_and_wake();

    std::shared_ptr<Shared> shared_;
    std::mutex thread_mutex_;
    std::optional<std::thread> thread_;  // guarded by `thread_mutex_`
    // The running thread's own flag (guarded by `thread_mutex_`): a stop ends that thread only,
    // even when a start made a new one before the old one saw it.
    std::shared_ptr<std::atomic<bool>> keep_turning_;
    std::atomic<bool> driven_{false};
};

// At most one IPv4 and one IPv6 address per "host:port" name, without repeats, in name order.
std::vector<SocketAddr> resolve(const std::vector<std::string>& names);

}  // namespace quillmere_net::net
