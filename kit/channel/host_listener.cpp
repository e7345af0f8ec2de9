#include "kit/channel/host_listener.h"

#include "kit/channel/address_block.h"
#include "kit/channel/asio_queue.h"
#include "kit/channel/tcp_transport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <list>
#include <map>
#include <mutex>

namespace qm::channel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::error_code toStd(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() ? std::error_code(ec.value(), std::system_category())
                                                             : std::error_code(ec);
}

bool isTransient(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec.value() == ENFILE || ec == asio::error::connection_reset;
}

}  // namespace

struct HostListener::Impl : std::enable_shared_from_this<HostListener::Impl> {
    DeviceIdentity identity;
    std::uint16_t requestedPort;
    bool advertise;
    ChannelHandler onChannel;
    ErrorHandler onError;
    Options options;

    std::shared_ptr<ChannelQueue> queue = ChannelQueue::create("quillmere.listener");
    std::optional<tcp::acceptor> acceptor;
    std::optional<BootTimer> retryTimer;

    // The handshake places: in total and per address block (IPv4 address, IPv6 /64), oldest
    // first.
    struct Place {
        std::string block;
        std::shared_ptr<OpenAttempt> attempt;
        bool held = true;
    };
    mutable std::mutex capacityLock;
    std::list<std::shared_ptr<Place>> places;
    std::map<std::string, int> perBlock;

    mutable std::mutex stateLock;
    bool started = false;
    bool stopped = false;
    std::uint16_t boundPort = 0;
    std::string nickname;
    std::unique_ptr<service_discovery::Advertisement> advertisement;

    Impl(DeviceIdentity id, std::uint16_t port, bool adv, ChannelHandler ch, ErrorHandler er, Options opt)
        : identity(std::move(id)),
          requestedPort(port),
          advertise(adv),
          onChannel(std::move(ch)),
          onError(std::move(er)),
          options(std::move(opt)) {}

    // A place for a connection from `block`, or nothing. When every place is taken, a block
    // that would still hold fewer than the busiest one takes the place of that block's oldest
    // handshake, which is given back in `displaced` to be cancelled: however many connections
    // one sender opens, others still get in.
    std::shared_ptr<Place> take(const std::string& block, std::shared_ptr<OpenAttempt>& displaced) {
        std::lock_guard guard(capacityLock);
        const int held = perBlock.contains(block) ? perBlock[block] : 0;
        if (held >= maxHandshakesPerAddress) return nullptr;
        if (int(places.size()) >= maxHandshakes) {
            int busiest = 0;
            for (const auto& [_, count] : perBlock) busiest = std::max(busiest, count);
            if (held + 1 >= busiest) return nullptr;
            const auto oldest = std::find_if(places.begin(), places.end(),
                                             [&](const auto& place) { return perBlock[place->block] == busiest; });
            displaced = std::move((*oldest)->attempt);
            giveBack(**oldest);
            places.erase(oldest);
        }
        auto place = std::make_shared<Place>(Place{block, nullptr});
        places.push_back(place);
        ++perBlock[block];
        return place;
    }

    // With capacityLock held.
    void giveBack(Place& place) {
        place.held = false;
        if (--perBlock[place.block] <= 0) perBlock.erase(place.block);
    }

    void release(const std::shared_ptr<Place>& place) {
        std::lock_guard guard(capacityLock);
        place->attempt.reset();
        if (!place->held) return;
        giveBack(*place);
        places.remove(place);
    }

    void acceptNext() {
        auto self = shared_from_this();
        acceptor->async_accept([self](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                if (isTransient(ec)) {
                    // Out of descriptors or a connection gone before it was taken: try again shortly.
                    self->retryTimer.emplace(self->queue->impl().strand, std::chrono::milliseconds(100));
                    self->retryTimer->async_wait([self](const boost::system::error_code& wait) {
                        if (!wait && self->acceptor && self->acceptor->is_open()) self->acceptNext();
                    });
                    return;
                }
                if (self->onError) self->onError(ChannelFailure(toStd(ec)));
                return;
            }
            self->admit(std::move(socket));
            self->acceptNext();
        });
    }

    void admit(tcp::socket socket) {
        boost::system::error_code ec;
        auto remote = socket.remote_endpoint(ec);
        if (ec) return;
        auto address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        const std::string text = address.to_string();
        if (options.admitAddress && !options.admitAddress(text)) {
            socket.close(ec);
            return;
        }
        std::shared_ptr<OpenAttempt> displaced;
        auto place = take(addressBlock(text), displaced);
        if (displaced) displaced->cancel();
        if (!place) {
            socket.close(ec);
            return;
        }
        const int fd = socket.release(ec);
        if (ec) {
            release(place);
            return;
        }
        auto attempt = SecureChannel::accept(TcpTransport::adopt(fd), identity, options.timing);
        {
            std::lock_guard guard(capacityLock);
            if (place->held) place->attempt = attempt;
        }
        auto self = shared_from_this();
        attempt->onDone([self, place](OpenResult result) {
            if (result) {
                if (self->onChannel) self->onChannel(*result);
            } else if (self->onError) {
                self->onError(result.error());
            }
            // After the callback, so a slow owner holds its place.
            self->release(place);
        });
    }

    service_discovery::ServiceRecord record(std::string nickname) const {
        service_discovery::ServiceRecord r{options.serviceName.empty() ? identity.name() : options.serviceName,
                                           options.serviceType, boundPort, {}};
        if (!nickname.empty()) r.txt.emplace_back(std::string(QuillmereService::nicknameKey), std::move(nickname));
        return r;
    }
};

HostListener::HostListener(DeviceIdentity identity, std::uint16_t port, bool advertise, ChannelHandler onChannel,
                           ErrorHandler onError, Options options)
    : impl_(std::make_shared<Impl>(std::move(identity), port, advertise, std::move(onChannel), std::move(onError),
                                   std::move(options))) {}

HostListener::~HostListener() { stop(); }

Expected<std::uint16_t, std::error_code> HostListener::start() {
    {
        std::lock_guard guard(impl_->stateLock);
        if (impl_->started || impl_->stopped) return unexpected(std::make_error_code(std::errc::operation_not_permitted));
        impl_->started = true;
    }
    // Bind on the listener's queue, where the acceptor lives, and wait for the outcome.
    std::promise<Expected<std::uint16_t, std::error_code>> outcome;
    auto impl = impl_;
    impl->queue->post([impl, &outcome] {
        boost::system::error_code ec;
        tcp::endpoint endpoint;
        if (impl->options.bindAddress.empty()) {
            endpoint = tcp::endpoint(tcp::v6(), impl->requestedPort);
        } else {
            auto address = asio::ip::make_address(impl->options.bindAddress, ec);
            if (ec) return outcome.set_value(unexpected(toStd(ec)));
            endpoint = tcp::endpoint(address, impl->requestedPort);
        }
        impl->acceptor.emplace(impl->queue->impl().strand);
        impl->acceptor->open(endpoint.protocol(), ec);
        if (ec && impl->options.bindAddress.empty()) {
            // A machine without IPv6 still listens on every IPv4 address.
            endpoint = tcp::endpoint(tcp::v4(), impl->requestedPort);
            ec.clear();
            impl->acceptor->open(endpoint.protocol(), ec);
        }
        if (!ec && endpoint.address().is_v6()) impl->acceptor->set_option(asio::ip::v6_only(false), ec);
        if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) impl->acceptor->bind(endpoint, ec);
        if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            impl->acceptor.reset();
            return outcome.set_value(unexpected(toStd(ec)));
        }
        const auto port = impl->acceptor->local_endpoint(ec).port();
        {
            std::lock_guard guard(impl->stateLock);
            impl->boundPort = port;
        }
        impl->acceptNext();
        outcome.set_value(port);
    });
    auto result = outcome.get_future().get();
    if (result && impl_->advertise && impl_->options.discovery) {
        std::lock_guard guard(impl_->stateLock);
        impl_->advertisement = impl_->options.discovery->advertise(impl_->record(impl_->nickname), impl_->options.onRegistered);
    }
    return result;
}

void HostListener::advertiseNickname(std::string nickname) {
    if (!impl_->options.discovery) return;
    std::lock_guard guard(impl_->stateLock);
    if (impl_->stopped) return;
    impl_->nickname = std::move(nickname);
    // Before start the port is not known yet: start advertises the nickname kept here.
    if (impl_->boundPort == 0) return;
    auto record = impl_->record(impl_->nickname);
    if (impl_->advertisement) {
        impl_->advertisement->replace(std::move(record));
    } else {
        impl_->advertisement = impl_->options.discovery->advertise(std::move(record), impl_->options.onRegistered);
    }
}

void HostListener::stop() {
    std::unique_ptr<service_discovery::Advertisement> withdrawn;
    {
        std::lock_guard guard(impl_->stateLock);
        if (impl_->stopped) return;
        impl_->stopped = true;
        withdrawn = std::move(impl_->advertisement);
    }
    withdrawn.reset();
    auto impl = impl_;
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    impl->queue->post([impl, closed] {
        boost::system::error_code ignored;
        if (impl->retryTimer) impl->retryTimer->cancel();
        if (impl->acceptor) impl->acceptor->close(ignored);
        closed->set_value();
    });
    // The listening socket is closed once this returns, so a listener started right after on
    // the same port does not find it held by this one. Not on the queue itself, where the close
    // runs after this; bounded, should the queue be stopped.
    if (!impl->queue->isCurrent()) done.wait_for(std::chrono::seconds(5));
}

std::uint16_t HostListener::port() const {
    std::lock_guard guard(impl_->stateLock);
    return impl_->boundPort;
}

int HostListener::runningHandshakes() const {
    std::lock_guard guard(impl_->capacityLock);
    return int(impl_->places.size());
}

}  // namespace qm::channel
