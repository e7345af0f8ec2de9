#include "core/offsite/offsite.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/config/node_config.h"
#include "core/keys/key_text.h"
#include "core/meet/meeting.h"
#include "core/offsite/channels.h"
#include "core/offsite/link_task.h"
#include "core/offsite/room_name.h"

namespace quillmere_net::offsite {

namespace asio = boost::asio;

namespace {

constexpr std::size_t most_held = 64;
constexpr auto held_too_old = std::chrono::seconds(5);
constexpr std::size_t events_per_pump = channel_capacity;
constexpr auto stun_retry_after = std::chrono::seconds(60);

// "host:port" or "[v6]:port" resolved to every address it names.
std::vector<json::SocketAddress> resolve(const std::string& name) {
    std::vector<json::SocketAddress> out;
    auto colon = name.rfind(':');
    if (colon == std::string::npos) return out;
    std::string host = name.substr(0, colon), port = name.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::io_context io;
    asio::ip::udp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec) return out;
    for (const auto& entry : results) {
        auto ep = entry.endpoint();
        json::SocketAddress a;
        a.port = ep.port();
        if (ep.address().is_v4()) {
            auto bytes = ep.address().to_v4().to_bytes();
            std::copy(bytes.begin(), bytes.end(), a.address.begin());
        } else {
            a.v6 = true;
            auto bytes = ep.address().to_v6().to_bytes();
            std::copy(bytes.begin(), bytes.end(), a.address.begin());
        }
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

}  // namespace

struct Link {
    std::deque<std::pair<Instant, Bytes>> held;
    std::shared_ptr<EventChannel> events;
    std::shared_ptr<PacketChannel> sender;
    std::shared_ptr<std::atomic<std::uint64_t>> made;
    // Declared last so the task is aborted before the channels it uses are let go here.
    std::unique_ptr<LinkTask> task;
};

struct StunLookup {
    std::mutex mutex;
    bool finished = false;
    std::vector<json::SocketAddress> result;
};

struct Offsite::Impl {
    Impl(const keys::NodeKey& k, Mode m, Instant now)
        : key(k), public_key(k.public_key()), mode(m), meeting(m == Mode::on_demand, now),
          endpoint(default_endpoint()), tls(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)) {
        for (auto name : config::default_stun_names) stun_names.emplace_back(name);
    }

    keys::NodeKey key;
    Key public_key;
    Mode mode;
    meet::Meeting meeting;
    std::map<Key, Link> links;
    std::string endpoint;
    bool custom_endpoint = false;
    LinkTiming timing;
    std::function<void()> wake;
    std::shared_ptr<asio::ssl::context> tls;
    std::vector<std::string> stun_names;
    std::optional<std::vector<json::SocketAddress>> stun_servers;
    std::shared_ptr<StunLookup> stun_lookup;
    std::optional<Instant> stun_retry_at;

    // Declared last: destroyed first, so no task outlives the state above.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread worker;

    ~Impl() {
        links.clear();
        work.reset();
        io.stop();
        if (worker.joinable()) worker.join();
    }

    std::optional<std::string> room(const Key& peer) const { return room_name(key, peer); }

    void look_up_stun() {
        if (stun_lookup) return;
        auto lookup = std::make_shared<StunLookup>();
        stun_lookup = lookup;
        // Name look-ups cannot be interrupted; a detached thread lets the client go without
        // waiting for one.
        std::thread([lookup, names = stun_names] {
            std::vector<json::SocketAddress> found;
            for (const auto& name : names)
                for (const auto& a : resolve(name))
                    if (std::find(found.begin(), found.end(), a) == found.end()) found.push_back(a);
            std::lock_guard lock(lookup->mutex);
            lookup->result = std::move(found);
            lookup->finished = true;
        }).detach();
    }

    void connect(const Key& peer, const std::string& room_text) {
        if (!stun_servers && !stun_lookup && !stun_retry_at) look_up_stun();
        Link link;
        link.events = std::make_shared<EventChannel>();
        link.made = std::make_shared<std::atomic<std::uint64_t>>(0);
        LinkParams params{endpoint, room_text, std::string(role(public_key, peer)), timing, wake, link.events,
                          link.made, tls};
        link.task = std::make_unique<LinkTask>(io, std::move(params));
        links.erase(peer);
        links.emplace(peer, std::move(link));
    }

    void drop(const Key& peer) { links.erase(peer); }

    void subscribe(const Key& peer, Instant now) {
        if (meeting.room(peer)) {
            meeting.touch(peer, now);
            return;
        }
        auto name = room(peer);
        if (name && meeting.join(peer, now)) connect(peer, *name);
    }

    void send_queued(EngineSide& engine, Instant now) {
        while (auto item = engine.next_relay_packet()) {
            auto it = links.find(item->first);
            if (it == links.end()) continue;
            Link& link = it->second;
            if (link.sender) {
                link.sender->try_send(std::move(item->second));
                continue;
            }
            if (link.held.size() >= most_held) link.held.pop_front();
            link.held.emplace_back(now, std::move(item->second));
        }
    }
};

Offsite::Offsite(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Offsite::~Offsite() = default;

std::unique_ptr<Offsite> Offsite::build(const keys::NodeKey& key, Mode mode, Instant now, std::string* error) {
    try {
        auto impl = std::make_unique<Impl>(key, mode, now);
        boost::system::error_code ec;
        impl->tls->set_default_verify_paths(ec);
        impl->tls->set_verify_mode(asio::ssl::verify_peer);
        // A private authority for "wss" relays (tests, private deployments), besides the system's.
        if (const char* ca = std::getenv("QUILLMERE_RELAY_CA_FILE"); ca && *ca) impl->tls->load_verify_file(ca, ec);
        impl->worker = std::thread([io = &impl->io] {
            pthread_setname_np(pthread_self(), "network runtime");
            io->run();
        });
        return std::unique_ptr<Offsite>(new Offsite(std::move(impl)));
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return nullptr;
    }
}

std::unique_ptr<Offsite> Offsite::on_demand(const keys::NodeKey& key, Instant now, std::string* error) {
    return build(key, Mode::on_demand, now, error);
}

std::unique_ptr<Offsite> Offsite::standing(const keys::NodeKey& key, const StandingConfig& config, Instant now,
                                           std::string* error) {
    auto client = build(key, Mode::standing, now, error);
    if (client) client->sync(config, now);
    return client;
}

Offsite& Offsite::with_endpoint(std::string url) {
    impl_->endpoint = std::move(url);
    return *this;
}

Offsite& Offsite::with_wake(std::function<void()> wake) {
    impl_->wake = std::move(wake);
    return *this;
}

Offsite& Offsite::with_ca_file(const std::string& path, std::string* error) {
    boost::system::error_code ec;
    impl_->tls->load_verify_file(path, ec);
    if (ec && error) *error = ec.message();
    return *this;
}

Offsite& Offsite::with_stun_names(std::vector<std::string> names) {
    impl_->stun_names = std::move(names);
    return *this;
}

Offsite& Offsite::with_timing(const LinkTiming& timing) {
    impl_->timing = timing;
    return *this;
}

void Offsite::pump(EngineSide& engine, Instant now) {
    Impl& d = *impl_;
    if (d.stun_lookup) {
        std::optional<std::vector<json::SocketAddress>> result;
        {
            std::lock_guard lock(d.stun_lookup->mutex);
            if (d.stun_lookup->finished) result = std::move(d.stun_lookup->result);
        }
        if (result) {
            d.stun_lookup.reset();
            if (!result->empty()) {
                d.stun_servers = std::move(*result);
                engine.set_stun_servers(*d.stun_servers, now);
            } else {
                d.stun_retry_at = now + stun_retry_after;
            }
        }
    }
    if (d.stun_retry_at && now >= *d.stun_retry_at && !d.links.empty()) {
        d.stun_retry_at.reset();
        d.look_up_stun();
    }

    // Handling an event may drop links (the engine is called), so walk a copy of the keys.
    std::vector<Key> keys;
    for (const auto& [k, link] : d.links) keys.push_back(k);
    for (const Key& k : keys) {
        auto it = d.links.find(k);
        if (it == d.links.end()) continue;
        std::vector<Event> events = it->second.events->take(events_per_pump);
        for (Event& ev : events) {
            it = d.links.find(k);
            if (it == d.links.end()) break;
            Link& link = it->second;
            switch (ev.kind) {
            case Event::Kind::ready:
                for (auto& [queued_at, packet] : link.held)
                    if (now - queued_at < held_too_old) ev.sender->try_send(std::move(packet));
                link.held.clear();
                link.sender = ev.sender;
                d.meeting.connected(engine, k, now);
                break;
            case Event::Kind::down:
                link.sender.reset();
                if (d.meeting.room(k)) d.meeting.disconnected(engine, k);
                break;
            case Event::Kind::packet:
                d.meeting.received(engine, k, ev.packet, now);
                break;
            }
        }
    }

    auto changes = d.meeting.tick(engine, now);
    for (const Key& k : changes.left) d.drop(k);
    for (const Key& k : changes.joined)
        if (auto name = d.room(k)) d.connect(k, *name);
    d.send_queued(engine, now);
}

void Offsite::send_queued(EngineSide& engine, Instant now) { impl_->send_queued(engine, now); }

void Offsite::sending(EngineSide& engine, const Key& peer, Instant now) {
    Impl& d = *impl_;
    if (engine.path(peer) != meet::PathKind::none && !engine.direct_in_doubt(peer)) {
        d.meeting.touch(peer, now);
        return;
    }
    auto name = d.room(peer);
    if (!d.meeting.room(peer) && !name) return;
    if (d.meeting.sending(engine, peer, now) && name) d.connect(peer, *name);
}

void Offsite::network_changed(EngineSide& engine, Instant now) {
    Impl& d = *impl_;
    for (const Key& k : d.meeting.network_changed(engine, now)) {
        d.drop(k);
        if (auto name = d.room(k)) d.connect(k, *name);
    }
}

void Offsite::attach(EngineSide& engine, Instant now) {
    if (impl_->stun_servers) engine.set_stun_servers(*impl_->stun_servers, now);
    impl_->meeting.attach(engine, now);
}

void Offsite::sync(const StandingConfig& config, Instant now) {
    Impl& d = *impl_;
    const bool usable = config.relay_url && usable_endpoint(*config.relay_url);
    std::string endpoint = d.endpoint;
    if (usable)
        endpoint = *config.relay_url;
    else if (d.custom_endpoint)
        endpoint = default_endpoint();
    if (endpoint != d.endpoint) {
        d.endpoint = endpoint;
        d.meeting.leave_all();
        d.links.clear();
    }
    d.custom_endpoint = usable;

    std::set<Key> wanted;
    if (config.relay_allowed)
        for (const auto& peer : config.peers)
            if (peer.offsite)
                if (auto key = keys::unhex32(peer.public_key)) wanted.insert(*key);
    for (const Key& k : d.meeting.keep_only(wanted)) d.drop(k);
    for (const Key& k : wanted) d.subscribe(k, now);
}

void Offsite::subscribe(const Key& peer, Instant now) { impl_->subscribe(peer, now); }

void Offsite::forget(const Key& peer) {
    impl_->meeting.leave(peer);
    impl_->drop(peer);
}

void Offsite::touch(const Key& peer, Instant now) { impl_->meeting.touch(peer, now); }

std::vector<Key> Offsite::rooms() const { return impl_->meeting.rooms(); }

std::optional<std::uint64_t> Offsite::connections_made(const Key& peer) const {
    auto it = impl_->links.find(peer);
    if (it == impl_->links.end()) return std::nullopt;
    return it->second.made->load();
}

std::size_t Offsite::held(const Key& peer) const {
    auto it = impl_->links.find(peer);
    return it == impl_->links.end() ? 0 : it->second.held.size();
}

bool Offsite::has_link(const Key& peer) const { return impl_->links.count(peer) != 0; }
const std::string& Offsite::endpoint() const { return impl_->endpoint; }
bool Offsite::custom_endpoint() const { return impl_->custom_endpoint; }
Mode Offsite::mode() const { return impl_->mode; }

}  // namespace quillmere_net::offsite
