#include "kit/channel/host_listener.h"

#include "kit/channel/address_block.h"
#include "kit/runtime/asio_queue.h"
#include "kit/channel/channel_frame.h"
#include "kit/channel/handshake_message.h"
#include "kit/channel/tcp_transport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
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

// Whether a whole handshake frame, the client's first message, already waits on the socket; the
// bytes stay there for the handshake to read.
bool firstMessageWaits(tcp::socket& socket) {
    std::array<std::uint8_t, handshakeFrameLimit + 4> bytes;
    const ssize_t n = ::recv(socket.native_handle(), bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    FrameBuffer frames;
    frames.append(std::span(bytes.data(), std::size_t(n)));
    const auto first = frames.nextView(handshakeFrameLimit);
    return first.status == FrameBuffer::Status::frame && first.type == std::uint8_t(FrameType::handshake);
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

    // The handshake places, oldest first, counted per address block at each level
    // (addressBlocks). Until its connection's first byte arrives a place's connection waits
    // here, on the listener's queue, and no handshake runs for it; a place has made progress
    // once the connection's whole first handshake message has come.
    struct Place {
        AddressBlocks blocks;
        BootClock::time_point since;
        std::shared_ptr<OpenAttempt> attempt;
        bool held = true;
        bool progressed = false;
        // Only on the listener's queue: the connection while it has said nothing, and the limit
        // on its first message.
        std::optional<tcp::socket> socket;
        std::optional<BootTimer> firstMessage;
    };
    mutable std::mutex capacityLock;
    std::list<std::shared_ptr<Place>> places;
    std::array<std::map<std::string, int>, AddressBlocks::levels> perBlock;
    // Places without progress.
    int unproven = 0;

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

    // With capacityLock held.
    int held(int level, const std::string& block) const {
        const auto found = perBlock[level].find(block);
        return found == perBlock[level].end() ? 0 : found->second;
    }

    // Where a newcomer from `blocks` and a place part ways: what the newcomer's block and the
    // place's block hold at the coarsest level at which they differ. Nothing when they share
    // every block. With capacityLock held.
    std::optional<std::pair<int, int>> standing(const AddressBlocks& blocks, const Place& place) const {
        for (int level = AddressBlocks::levels - 1; level >= 0; --level) {
            if (blocks.at[level] != place.blocks.at[level])
                return std::pair{held(level, blocks.at[level]), held(level, place.blocks.at[level])};
        }
        return std::nullopt;
    }

    struct Taken {
        std::shared_ptr<Place> place;
        // The place given up for it, to be ended: its waiting connection or its handshake.
        std::shared_ptr<Place> displaced;
        std::shared_ptr<OpenAttempt> displacedAttempt;
    };

    // A place for a connection from `blocks`, whose whole first message has come or not
    // (`progressed`), or nothing. Connections without progress hold at most the places not
    // reserved for progress. When no place is left for it, the newcomer takes the place of the
    // oldest connection that has not sent its whole first message within the grace, whatever its
    // address; or else of the oldest handshake of the busiest block that would still hold more
    // with it (blocks compared at the coarsest level where they differ), a newcomer without
    // progress only one without progress either. Bytes that never make a message hold no place
    // for long against anyone, a device that speaks gets in however many machines hold places
    // without, and one sender's handshakes cannot push out everyone else's.
    Taken take(const AddressBlocks& blocks, bool progressed) {
        std::lock_guard guard(capacityLock);
        Taken taken;
        if (held(0, blocks.at[0]) >= maxHandshakesPerAddress) return taken;
        if (int(places.size()) >= maxHandshakes || (!progressed && unproven >= maxHandshakes - reservedForProgress)) {
            const auto now = BootClock::now();
            auto victim = places.end();
            for (auto it = places.begin(); it != places.end(); ++it) {
                if (!(*it)->progressed && now - (*it)->since >= options.progressGrace) {
                    victim = it;
                    break;
                }
            }
            if (victim == places.end()) {
                int busiest = 0;
                for (auto it = places.begin(); it != places.end(); ++it) {
                    if ((*it)->progressed && !progressed) continue;
                    const auto s = standing(blocks, **it);
                    if (s && s->first + 1 < s->second && s->second > busiest) {
                        busiest = s->second;
                        victim = it;
                    }
                }
            }
            if (victim == places.end()) return taken;
            taken.displaced = *victim;
            taken.displacedAttempt = std::move(taken.displaced->attempt);
            giveBack(*taken.displaced);
            places.erase(victim);
        }
        taken.place = std::make_shared<Place>();
        taken.place->blocks = blocks;
        taken.place->since = BootClock::now();
        taken.place->progressed = progressed;
        if (!progressed) ++unproven;
        places.push_back(taken.place);
        for (int level = 0; level < AddressBlocks::levels; ++level) ++perBlock[level][blocks.at[level]];
        return taken;
    }

    // With capacityLock held.
    void giveBack(Place& place) {
        place.held = false;
        if (!place.progressed) --unproven;
        for (int level = 0; level < AddressBlocks::levels; ++level) {
            auto& counts = perBlock[level];
            const auto found = counts.find(place.blocks.at[level]);
            if (found != counts.end() && --found->second <= 0) counts.erase(found);
        }
    }

    // From the handshake's queue: the place's whole first message has come.
    void progress(Place& place) {
        std::lock_guard guard(capacityLock);
        if (!place.held || place.progressed) return;
        place.progressed = true;
        --unproven;
    }

    void release(const std::shared_ptr<Place>& place) {
        std::lock_guard guard(capacityLock);
        place->attempt.reset();
        if (!place->held) return;
        giveBack(*place);
        places.remove(place);
    }

    // On the listener's queue: closes a connection that waits for its first byte.
    static void closeWaiting(Place& place) {
        boost::system::error_code ignored;
        if (place.firstMessage) place.firstMessage->cancel();
        if (place.socket) place.socket->close(ignored);
        place.socket.reset();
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
        // A device's first handshake message usually arrives with its connection.
        const bool speaking = socket.available(ec) > 0 && !ec;
        const bool progressed = speaking && firstMessageWaits(socket);
        auto taken = take(addressBlocks(text), progressed);
        if (taken.displaced) {
            // A connection that never spoke goes without a callback, as one refused for capacity.
            closeWaiting(*taken.displaced);
            if (taken.displacedAttempt) taken.displacedAttempt->cancel();
        }
        if (!taken.place) {
            socket.close(ec);
            return;
        }
        auto place = std::move(taken.place);
        if (progressed) return handOver(place, std::move(socket));
        // The limit on the first message: a connection still silent then is closed here; one
        // whose handshake began without a whole first message has that handshake ended.
        auto self = shared_from_this();
        place->firstMessage.emplace(queue->impl().strand, std::min(options.firstMessageLimit, options.timing.handshakeLimit));
        place->firstMessage->async_wait([self, place](const boost::system::error_code& wait) {
            if (wait) return;
            if (place->socket) {
                closeWaiting(*place);
                self->release(place);
                if (self->onError) self->onError(ChannelFailure(std::make_error_code(std::errc::timed_out)));
                return;
            }
            std::shared_ptr<OpenAttempt> stalled;
            {
                std::lock_guard guard(self->capacityLock);
                if (place->held && !place->progressed) stalled = place->attempt;
            }
            if (stalled) stalled->cancel();
        });
        if (speaking) return handOver(place, std::move(socket));
        place->socket.emplace(std::move(socket));
        place->socket->async_wait(tcp::socket::wait_read, [self, place](const boost::system::error_code& wait) {
            if (wait || !place->socket) return;
            auto spoken = std::move(*place->socket);
            place->socket.reset();
            self->handOver(place, std::move(spoken));
        });
    }

    // Runs the handshake on a connection that has spoken, within what is left of the limit.
    void handOver(const std::shared_ptr<Place>& place, tcp::socket socket) {
        boost::system::error_code ec;
        const int fd = socket.release(ec);
        if (ec) {
            release(place);
            return;
        }
        SecureChannel::Timing timing = options.timing;
        const auto waited = BootClock::now() - place->since;
        timing.handshakeLimit = std::max<std::chrono::nanoseconds>(timing.handshakeLimit - waited, std::chrono::milliseconds(1));
        std::function<void()> onFirstMessage;
        if (!place->progressed) {
            std::weak_ptr<Impl> weak = weak_from_this();
            onFirstMessage = [weak, place] {
                if (auto self = weak.lock()) self->progress(*place);
            };
        }
        auto attempt = SecureChannel::accept(TcpTransport::adopt(fd), identity, timing, std::move(onFirstMessage));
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
        if (!ec) {
            // The kernel hands a connection over once its first bytes have come, or after a
            // second for one that says nothing: what a device sends as soon as it is connected is
            // there when it is admitted, and counts for its place.
            const int seconds = 1;
            ::setsockopt(impl->acceptor->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
        }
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
