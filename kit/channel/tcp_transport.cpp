#include "kit/channel/tcp_transport.h"

#include "kit/runtime/asio_queue.h"
#include "platform/tcp_backoff/retransmission_cap.h"
#include "platform/tcp_backoff/send_backlog.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace qm::channel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

TransportError toTransportError(const boost::system::error_code& ec) {
    // Socket errors are errno values: give them the standard system category, so callers can
    // compare them with std::errc.
    std::error_code code = ec.category() == boost::system::system_category()
                               ? std::error_code(ec.value(), std::system_category())
                               : std::error_code(ec);
    if (ec == boost::asio::error::operation_aborted) code = std::make_error_code(std::errc::operation_canceled);
    // Linux reports no local-network denial; classification passes the error through.
    return std::visit([](auto v) -> TransportError { return v; }, reach::ConnectError::classify(code, std::nullopt));
}

std::error_code aborted() { return std::make_error_code(std::errc::operation_canceled); }

void applyOptions(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int idle = int(TcpTransport::keepAliveIdle.count());
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    net::limitUnsent(socket.native_handle());
    // Retransmissions at most a second apart: a phone's link back from a lift carries the picture
    // again within a second.
    net::capRetransmissionBackoff(socket.native_handle(), net::hostGiveUpAfter);
}

}  // namespace

struct TcpTransport::Impl : std::enable_shared_from_this<TcpTransport::Impl> {
    static constexpr std::size_t maxGatheredWrites = 64;
    static constexpr std::size_t maxGatheredBytes = 1 << 20;

    // Outgoing.
    std::string host;
    std::uint16_t port = 0;
    // Adopted.
    int adopted = -1;

    std::shared_ptr<ChannelQueue> queue;
    StateHandler onState;
    std::optional<tcp::socket> socket;
    std::optional<tcp::resolver> resolver;
    std::optional<BootTimer> flushTimer;
    std::vector<std::uint8_t> readBuffer;

    struct Write {
        Bytes bytes;
        SendCompletion completion;
    };
    std::deque<Write> writes;
    bool writing = false;

    // Sends handed over from any thread, waiting for the queue to take them into `writes`.
    // `pumping` says the queue will look again without being told: a post is on its way, or a
    // write is in flight whose completion pumps. A sender thus posts once per idle spell, not
    // once per frame.
    std::mutex handOverLock;
    std::vector<Write> handedOver;
    bool pumping = false;
    bool ready = false;
    // Set on the queue when the cancel is carried out; sends posted before it still go out.
    bool closing = false;
    bool reportedCancel = false;

    // Guards the members below; read from any thread.
    mutable std::mutex lock;
    bool started = false;
    bool cancelled = false;
    std::optional<std::string> remote;
    // The connected socket's send queue while it is open, less the gathered write in progress.
    net::SendBacklog backlog;

    ~Impl() {
        if (adopted >= 0) ::close(adopted);
    }

    bool isCancelled() const {
        std::lock_guard guard(lock);
        return cancelled;
    }

    void report(TransportState state) {
        if (onState) onState(std::move(state));
    }

    void becomeReady() {
        applyOptions(*socket);
        boost::system::error_code ec;
        const auto endpoint = socket->remote_endpoint(ec);
        {
            std::lock_guard guard(lock);
            if (!ec) remote = endpoint.address().to_string();
        }
        backlog.attach(socket->native_handle());
        ready = true;
        report(TransportState::ready());
        pump();
    }

    void run() {
        if (isCancelled()) {
            closing = true;
            reportedCancel = true;
            return report(TransportState::cancelled());
        }
        socket.emplace(queue->impl().strand);
        if (adopted >= 0) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            ::getsockname(adopted, reinterpret_cast<sockaddr*>(&address), &length);
            boost::system::error_code ec;
            socket->assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), adopted, ec);
            if (ec) return report(TransportState::failed(toTransportError(ec)));
            adopted = -1;
            return becomeReady();
        }
        resolver.emplace(queue->impl().strand);
        auto self = shared_from_this();
        resolver->async_resolve(host, std::to_string(port),
                                [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                                    if (self->isCancelled()) return;
                                    if (ec) return self->report(TransportState::failed(toTransportError(ec)));
                                    asio::async_connect(*self->socket, results,
                                                        [self](const boost::system::error_code& ec, const tcp::endpoint&) {
                                                            if (self->isCancelled()) return;
                                                            if (ec) {
                                                                return self->report(
                                                                    TransportState::failed(toTransportError(ec)));
                                                            }
                                                            self->becomeReady();
                                                        });
                                });
    }

    // On the queue: moves what senders handed over behind the queued writes; after a cancel was
    // carried out they are refused instead.
    void takeHandedOver() {
        std::vector<Write> taken;
        {
            std::lock_guard guard(handOverLock);
            taken.swap(handedOver);
        }
        for (auto& write : taken) {
            if (!closing) {
                writes.push_back(std::move(write));
            } else if (write.completion) {
                write.completion(TransportError(aborted()));
            }
        }
    }

    // On the queue: takes what was handed over and writes it, or, with nothing in flight and
    // nothing more handed over, stops pumping until the next send posts again.
    void pump() {
        for (;;) {
            takeHandedOver();
            if (writing) return;
            if (ready && !writes.empty()) return writeNext();
            std::lock_guard guard(handOverLock);
            if (handedOver.empty()) {
                pumping = false;
                return;
            }
        }
    }

    // Every send queued so far (up to a bound) leaves in one gathered write, and their
    // completions run together: a burst of frames costs one round through the queue, not one
    // each.
    void writeNext() {
        writing = true;
        auto batch = std::make_shared<std::vector<Write>>();
        std::vector<asio::const_buffer> buffers;
        std::size_t batched = 0;
        while (!writes.empty() && batch->size() < maxGatheredWrites && (batch->empty() || batched < maxGatheredBytes)) {
            batched += writes.front().bytes.size();
            batch->push_back(std::move(writes.front()));
            writes.pop_front();
            buffers.push_back(asio::buffer(batch->back().bytes));
        }
        backlog.writing(batched);
        auto self = shared_from_this();
        asio::async_write(*socket, buffers, [self, batch](const boost::system::error_code& ec, std::size_t) {
            self->writing = false;
            const auto error = ec ? std::optional<TransportError>(toTransportError(ec)) : std::nullopt;
            for (auto& done : *batch) {
                if (done.completion) done.completion(error);
            }
            self->backlog.writing(0);  // after the completions: never counted twice
            if (ec) self->failWrites(*error);
            self->pump();
            if (!ec && self->closing && !self->writing) self->closeNow();
        });
    }

    void failWrites(const TransportError& error) {
        auto pending = std::move(writes);
        writes.clear();
        for (auto& write : pending) {
            if (write.completion) write.completion(error);
        }
        if (closing) closeNow();
    }

    void closeNow() {
        boost::system::error_code ignored;
        if (flushTimer) flushTimer->cancel();
        if (resolver) resolver->cancel();
        if (socket && socket->is_open()) {
            backlog.attach(-1);
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
        // Sends queued behind a connection that never opened.
        if (!writing && !writes.empty()) failWrites(aborted());
    }

    // On the queue. Sends handed over before the cancel still go out.
    void cancelOnQueue() {
        takeHandedOver();
        closing = true;
        if (resolver) resolver->cancel();
        if (writing && socket && socket->is_open()) {
            // Let what was already handed over leave, then close; a pending read ends now.
            boost::system::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_receive, ignored);
            flushTimer.emplace(queue->impl().strand, closeFlushLimit);
            auto self = shared_from_this();
            flushTimer->async_wait([self](const boost::system::error_code& ec) {
                if (!ec) self->closeNow();
            });
        } else {
            closeNow();
        }
        if (!reportedCancel) {
            reportedCancel = true;
            report(TransportState::cancelled());
        }
    }
};

TcpTransport::TcpTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpTransport::~TcpTransport() = default;

std::shared_ptr<TcpTransport> TcpTransport::outgoing(std::string host, std::uint16_t port) {
    auto impl = std::make_shared<Impl>();
    impl->host = std::move(host);
    impl->port = port;
    return std::make_shared<TcpTransport>(std::move(impl));
}

std::shared_ptr<TcpTransport> TcpTransport::adopt(int socketDescriptor) {
    auto impl = std::make_shared<Impl>();
    impl->adopted = socketDescriptor;
    return std::make_shared<TcpTransport>(std::move(impl));
}

void TcpTransport::start(std::shared_ptr<ChannelQueue> queue, StateHandler onState) {
    {
        std::lock_guard guard(impl_->lock);
        if (impl_->started) return;
        impl_->started = true;
    }
    impl_->queue = std::move(queue);
    impl_->onState = std::move(onState);
    auto impl = impl_;
    impl_->queue->post([impl] { impl->run(); });
}

void TcpTransport::send(Bytes bytes, SendCompletion completion) {
    auto impl = impl_;
    if (!impl->queue) {
        if (completion) completion(TransportError(aborted()));
        return;
    }
    bool post;
    {
        std::lock_guard guard(impl->handOverLock);
        impl->handedOver.push_back({std::move(bytes), std::move(completion)});
        post = !std::exchange(impl->pumping, true);
    }
    if (post) impl->queue->post([impl] { impl->pump(); });
}

void TcpTransport::receive(ReceiveCompletion completion) {
    auto impl = impl_;
    if (!impl->queue) return completion(std::nullopt, false, TransportError(aborted()));
    auto read = [impl, completion = std::move(completion)]() mutable {
        if (!impl->socket || !impl->socket->is_open() || !impl->ready) {
            return completion(std::nullopt, false, TransportError(aborted()));
        }
        impl->readBuffer.resize(maxReceive);
        impl->socket->async_read_some(
            asio::buffer(impl->readBuffer),
            [impl, completion = std::move(completion)](const boost::system::error_code& ec, std::size_t n) {
                std::optional<Bytes> bytes;
                if (n > 0) bytes.emplace(impl->readBuffer.begin(), impl->readBuffer.begin() + std::ptrdiff_t(n));
                if (ec == asio::error::eof) return completion(std::move(bytes), true, std::nullopt);
                if (ec) return completion(std::move(bytes), false, toTransportError(ec));
                completion(std::move(bytes), false, std::nullopt);
            });
    };
    // A channel asks for more from the last read's completion, already on the queue: no round
    // through the queue for that.
    if (impl->queue->isCurrent()) {
        read();
    } else {
        impl->queue->post(std::move(read));
    }
}

void TcpTransport::cancel() {
    bool started;
    {
        std::lock_guard guard(impl_->lock);
        if (impl_->cancelled) {
            started = false;
        } else {
            impl_->cancelled = true;
            started = impl_->started;
        }
    }
    if (!started) return;
    auto impl = impl_;
    impl->queue->post([impl] { impl->cancelOnQueue(); });
}

std::size_t TcpTransport::unsentBelow() const { return impl_->backlog.unsent(); }

// Sent or not: in flight on a long road, a picture has not crossed until the peer acknowledges it.
std::size_t TcpTransport::unacknowledgedBelow() const { return impl_->backlog.unacknowledged(); }

std::optional<std::string> TcpTransport::remoteHost() const {
    std::lock_guard guard(impl_->lock);
    return impl_->remote;
}

}  // namespace qm::channel
