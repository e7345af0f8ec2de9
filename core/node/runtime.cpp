#include "core/node/runtime.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/system/unix.h"

namespace quillmere_net::net {

namespace {
// How long a turn waits for what the receive stage is opening before it goes to sleep.
constexpr auto receive_stage_wait = std::chrono::microseconds(300);
}  // namespace

Shared::Shared(std::unique_ptr<Node> node, std::shared_ptr<sys::Waker> w, std::vector<std::string> stun_names)
    : waker(std::move(w)) {
    inner.node = std::move(node);
    inner.stun_names = std::move(stun_names);
}

std::error_code Shared::turn(std::chrono::nanoseconds bound) {
    std::vector<int> fds;
    std::chrono::nanoseconds wait{0};
    const ReceiveStage* receiver = nullptr;
    {
        std::lock_guard guard(mutex);
        if (inner.network_changed) {
            inner.network_changed = false;
            inner.node->network_changed(true);
            if (inner.relay) inner.relay->network_changed(inner.node->engine(), Node::clock());
        }
        auto now = Node::clock();
        wait = std::max<std::chrono::nanoseconds>(inner.node->engine().poll_timeout(now) - now,
                                                  std::chrono::nanoseconds(0));
        wait = std::min(wait, bound);
        fds = inner.node->fds();
        fds.push_back(waker->reader());
        receiver = inner.node->receiver();
    }
    // Datagrams the receive stage is opening are usually handed over sooner than a sleep here
    // would be woken for them.
    if (receiver != nullptr && wait.count() > 0) receiver->await_opening(receive_stage_wait);
    if (auto e = sys::wait_readable(fds, wait)) return e;
    waker->drain();

    std::vector<node::Event> events;
    std::vector<std::pair<node::Key, std::vector<std::uint8_t>>> datagrams;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> wakeups;
    std::vector<std::shared_ptr<Callback<StreamFn>>> stream_fns;
    std::shared_ptr<Callback<EventFn>> event_fn;
    std::shared_ptr<Callback<DatagramFn>> datagram_fn;
    std::error_code result;
    {
        std::lock_guard guard(mutex);
        if (inner.relay) inner.relay->pump(inner.node->engine(), Node::clock());
        result = inner.node->process();
        if (inner.relay) inner.relay->send_queued(inner.node->engine(), Node::clock());
        auto& engine = inner.node->engine();
        events = engine.take_events();
        datagrams = engine.take_datagrams();
        if (engine.has_streams()) {
            wakeups = engine.take_stream_wakeups();
            wakeups.insert(wakeups.end(), inner.pending_wakeups.begin(), inner.pending_wakeups.end());
            inner.pending_wakeups.clear();
        }
        for (auto& packet : engine.take_delivered()) {
            if (inner.packets.size() >= max_packets) inner.packets.pop_front();
            inner.packets.push_back(std::move(packet));
        }
        std::erase_if(wakeups, [&](const auto& w) { return !inner.stream_callbacks.count(w.first); });
        for (const auto& w : wakeups) stream_fns.push_back(inner.stream_callbacks[w.first]);
        event_fn = inner.event_callback;
        datagram_fn = inner.datagram_callback;
    }
    for (const auto& e : events) {
        if (!event_fn || !event_fn->fn) continue;
        auto text = e.to_json();
        event_fn->fn(event_fn->context, text.c_str());
    }
    for (const auto& [key, data] : datagrams)
        if (datagram_fn && datagram_fn->fn) datagram_fn->fn(datagram_fn->context, key.data(), data.data(), data.size());
    for (std::size_t i = 0; i < wakeups.size(); ++i)
        if (stream_fns[i] && stream_fns[i]->fn) stream_fns[i]->fn(stream_fns[i]->context, wakeups[i].first, wakeups[i].second);
    return result;
}

std::unique_ptr<Runtime> Runtime::create(const config::NodeConfig& config, std::vector<std::string> stun_names,
                                         std::error_code& error) {
    auto node = Node::create(config, error);
    if (!node) return nullptr;
    // A node with streams may open what it receives ahead on a thread of its own, leaving the
    // engine's thread to the streams (see Node::receive_stage_wanted).
    if (node->engine().has_streams() && Node::receive_stage_wanted()) node->receive_on_own_thread();
    std::shared_ptr<sys::Waker> waker(sys::Waker::create(error));
    if (!waker) return nullptr;
    auto shared = std::make_shared<Shared>(std::move(node), std::move(waker), std::move(stun_names));
    return std::unique_ptr<Runtime>(new Runtime(std::move(shared)));
}

Runtime::~Runtime() { stop(); }

bool Runtime::start() {
    {
        std::lock_guard guard(thread_mutex_);
        if (thread_) return true;
        shared_->running = true;
        auto keep_turning = std::make_shared<std::atomic<bool>>(true);
        try {
            thread_.emplace([shared = shared_, keep_turning] {
                pthread_setname_np(pthread_self(), "quillmere-net");
                {
                    std::lock_guard g(shared->thread_id_mutex);
                    shared->thread_id = std::this_thread::get_id();
                }
                while (keep_turning->load()) {
                    std::error_code e;
                    try {
                        e = shared->turn(std::chrono::seconds(1));
                    } catch (...) {
                        e = std::make_error_code(std::errc::io_error);
                    }
                    if (e) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
        } catch (const std::system_error&) {
            shared_->running = false;
            return false;
        }
        keep_turning_ = std::move(keep_turning);
    }
    driven_ = true;
    resolve_stun();
    return true;
}

void Runtime::stop() {
    bool on_engine_thread = false;
    {
        std::lock_guard guard(shared_->thread_id_mutex);
        on_engine_thread = shared_->thread_id == std::this_thread::get_id();
    }
    std::optional<std::thread> handle;
    std::shared_ptr<std::atomic<bool>> keep_turning;
    {
        std::lock_guard guard(thread_mutex_);
        handle.swap(thread_);
        keep_turning.swap(keep_turning_);
        shared_->running = false;
    }
    if (keep_turning) keep_turning->store(false);
    shared_->waker->wake();
    if (!handle) return;
    if (on_engine_thread) handle->detach();
    else if (handle->joinable()) handle->join();
}

std::error_code Runtime::poll_once(std::chrono::nanoseconds timeout) {
    if (!driven_.exchange(true)) resolve_stun();
    return shared_->turn(timeout);
}

void Runtime::network_changed(const std::optional<std::array<std::uint8_t, 16>>& prefix) {
    {
        auto guard = lock();
        if (prefix) {
            auto p = *prefix;
            std::fill(p.begin() + 12, p.end(), 0);
            inner().node->engine().set_nat64_prefix(p);
        }
        inner().network_changed = true;
    }
    wake();
    if (is_running() || driven_) resolve_stun();
}

void Runtime::set_nat64_prefix(const std::optional<std::array<std::uint8_t, 16>>& prefix) {
    {
        auto guard = lock();
        auto& engine = inner().node->engine();
        if (prefix) {
            auto p = *prefix;
            std::fill(p.begin() + 12, p.end(), 0);
            if (engine.nat64_prefix() == p) return;
            engine.set_nat64_prefix(p);
        } else {
            if (!engine.nat64_prefix()) return;
            engine.set_nat64_prefix(std::nullopt);
        }
    }
    apply_addresses_and_wake();
}

void Runtime::refresh() { apply_addresses_and_wake(); }

void Runtime::apply_addresses_and_wake() {
    {
        auto guard = lock();
        auto& node = *inner().node;
        node.refresh_addresses();
        node.engine().network_changed(Node::clock());
        node.flush();
    }
    wake();
    if (is_running() || driven_) resolve_stun();
}

namespace {

void resolution_thread(std::weak_ptr<Shared> weak, std::vector<std::string> names) {
    for (;;) {
        auto addresses = resolve(names);
        auto shared = weak.lock();
        if (!shared) return;
        if (!addresses.empty()) {
            {
                std::lock_guard guard(shared->mutex);
                auto& engine = shared->inner.node->engine();
                if (engine.stun_servers() != addresses) engine.set_stun_servers(addresses, Node::clock());
            }
            shared->waker->wake();
        }
        std::lock_guard guard(shared->resolve_mutex);
        if (!shared->resolve_again) {
            shared->resolving = false;
            return;
        }
        shared->resolve_again = false;
    }
}

}  // namespace

void Runtime::resolve_stun() {
    std::vector<std::string> names;
    {
        auto guard = lock();
        names = inner().stun_names;
    }
    if (names.empty()) return;
    {
        std::lock_guard guard(shared_->resolve_mutex);
        if (shared_->resolving) {
            shared_->resolve_again = true;
            return;
        }
        shared_->resolving = true;
    }
    try {
        std::thread(resolution_thread, std::weak_ptr<Shared>(shared_), std::move(names)).detach();
    } catch (const std::system_error&) {
        std::lock_guard guard(shared_->resolve_mutex);
        shared_->resolving = false;
    }
}

std::vector<SocketAddr> resolve(const std::vector<std::string>& names) {
    std::vector<SocketAddr> out;
    for (const auto& name : names) {
        auto colon = name.rfind(':');
        if (colon == std::string::npos) continue;
        std::string host = name.substr(0, colon);
        std::string port = name.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        addrinfo hints{};
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) continue;
        std::optional<SocketAddr> first4, first6;
        for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
            auto a = SocketAddr::from_sockaddr(it->ai_addr);
            if (!a) continue;
            if (!a->v6 && !first4) first4 = a;
            if (a->v6 && !first6) first6 = a;
        }
        ::freeaddrinfo(list);
        for (const auto& a : {first4, first6})
            if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
    }
    return out;
}

}  // namespace quillmere_net::net
