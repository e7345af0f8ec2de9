/*
 * Keeps a connected UDP socket to one remote endpoint and replaces it whenever it fails. create()
 * opens the first socket on the caller's thread, then starts a loop that alternates between posted
 * work and polling the socket. A datagram goes from recv() to the handler on that loop; a failure
 * goes through failed(), a timed wait and connect(), which installs the next socket. Callers and
 * loop share the current socket by reference count, so one side can finish using a socket the
 * other has dropped. Once closed, the transport never installs another.
 */
#include "kit/media_plane/udp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::mediaplane {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it when the last shared_ptr goes, so a send() that copied the
// pointer cannot have its descriptor number closed and reused under it. An fd of -1 stands for a
// socket that could not be made.
struct Connection {
    int fd = -1;
    int family = 0;
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The loop thread holds its own reference to this state. The two mutexes are never held together,
// so there is no lock order to keep.
struct UdpDatagramTransport::Impl {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> localPort;
    Hooks hooks;
    std::weak_ptr<UdpDatagramTransport> self;

    mutable std::mutex lock;
    std::shared_ptr<Connection> connection;
    bool closed = false;
    Handler handler;
    std::int64_t restarts = 0;

    // The serial queue: posted work and timers, run by `thread` between receives.
    std::mutex queueLock;
    std::vector<std::pair<Clock::time_point, std::function<void()>>> work;
    bool stopping = false;
    int wake = -1;
    std::thread thread;
    ~Impl() {
        if (wake >= 0) ::close(wake);
    }
    Clock::time_point pausedUntil{};  // after ECONNREFUSED the socket is read again 0.05 s later
    // Ties the pause to one socket, so a replacement is read at once. Holding the pointer also
    // keeps a new Connection from getting the same address and matching by accident.
    std::shared_ptr<Connection> pausedFor;

    // The write ends a poll() in progress, so that run() works out its timeout anew with this item
    // in the queue. wake must exist before the first post.
    void post(std::function<void()> fn, Clock::duration after = {}) {
        {
            std::lock_guard guard(queueLock);
            work.emplace_back(Clock::now() + after, std::move(fn));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    std::shared_ptr<Connection> open() {
        addrinfo hints{};
        // An IPv6 literal binds the IPv6 wildcard; an IPv4 literal or a name the IPv4 one.
        in6_addr literal{};
        hints.ai_family = ::inet_pton(AF_INET6, host.c_str(), &literal) == 1 ? AF_INET6 : AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        // A name lookup can block: on the caller's thread in create(), on the loop thread at a
        // restart, where receiving and timers wait for it. Only the first address found is tried.
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return nullptr;
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
        auto c = std::make_shared<Connection>();
        c->family = found->ai_family;
        c->fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
        if (c->fd < 0) return nullptr;
        const int on = 1;
        ::setsockopt(c->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(c->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        if (localPort) {
            sockaddr_storage local{};
            socklen_t length = 0;
            if (found->ai_family == AF_INET6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&local);
                a->sin6_family = AF_INET6;
                a->sin6_addr = in6addr_any;
                a->sin6_port = htons(*localPort);
                length = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&local);
                a->sin_family = AF_INET;
                a->sin_addr.s_addr = htonl(INADDR_ANY);
                a->sin_port = htons(*localPort);
                length = sizeof *a;
            }
            if (::bind(c->fd, reinterpret_cast<sockaddr*>(&local), length) != 0) return nullptr;
        }
        // Sends nothing for UDP: it fixes the peer and, without localPort, makes the kernel choose
        // the local port.
        if (::connect(c->fd, found->ai_addr, found->ai_addrlen) != 0) return nullptr;
        return c;
    }

    void connect() {
        auto c = open();
        if (!c) c = std::make_shared<Connection>();  // no socket: fails at once below
        {
            std::lock_guard guard(lock);
            // Checked after open(), because close() may have come during the lookup; the new
            // socket then closes as c goes out of scope.
            if (closed) return;
            connection = c;
        }
        // The placeholder is already the current connection, so failed() accepts it and counts it
        // like any other failure.
        if (c->fd < 0) post([this, c] { failed(c); });
    }

    void failed(const std::shared_ptr<Connection>& c) {
        std::int64_t n = 0;
        {
            std::lock_guard guard(lock);
            if (closed || !connection || connection != c) return;  // closed, or a stale socket
            connection.reset();
            n = ++restarts;
        }
        // The sixth failure gives 0.25 * 2^5 = 8, cut to 5; the cap on the exponent keeps all
        // later ones there.
        const double delay = std::min(5.0, 0.25 * std::pow(2.0, static_cast<double>(std::min<std::int64_t>(n - 1, 5))));
        // A hook may run this on another thread or after the transport is gone, hence the weak
        // pointer and the post back to the loop. The inner raw pointer suffices because the loop
        // thread keeps Impl alive.
        auto again = [weak = self] {
            if (auto t = weak.lock()) t->impl_->post([impl = t->impl_.get()] { impl->connect(); });
        };
        if (hooks.schedule)
            hooks.schedule(delay, again);
        else
            post([this] { connect(); }, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay)));
    }

    void receiveFrom(const std::shared_ptr<Connection>& c) {
        std::uint8_t buffer[65536];
        // Stops after 64 datagrams so that a busy socket cannot hold up timers and posted work.
        for (int i = 0; i < 64; ++i) {
            const ssize_t n = ::recv(c->fd, buffer, sizeof buffer, 0);
            // Zero is an empty datagram, not an end of stream, and reaches the handler as an empty
            // span.
            if (n >= 0) {
                Handler h;
                {
                    // Checked for each datagram, so close() or a new handler takes effect within a
                    // batch. The handler is copied and called unlocked, since it may itself call
                    // send() or close().
                    std::lock_guard guard(lock);
                    if (closed || connection != c) return;
                    h = handler;
                }
                if (h) h(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            if (errno == ECONNREFUSED) {
                // Linux reports an ICMP refusal at once; read again a little later.
                pausedFor = c;
                pausedUntil = Clock::now() + std::chrono::milliseconds(50);
                return;
            }
            failed(c);
            return;
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "qm.hp.udp");
        for (;;) {
            std::vector<std::function<void()>> due;
            Clock::time_point next = Clock::time_point::max();
            {
                std::lock_guard guard(queueLock);
                if (stopping) return;
                const auto now = Clock::now();
                // Moves due items to the back, with both halves still in posting order. Items due
                // in the same pass therefore run in the order they were posted, not by deadline.
                auto split = std::stable_partition(work.begin(), work.end(), [&](const auto& w) { return w.first > now; });
                for (auto it = split; it != work.end(); ++it) due.push_back(std::move(it->second));
                work.erase(split, work.end());
                for (const auto& w : work) next = std::min(next, w.first);
            }
            for (auto& fn : due) fn();
            // The work may have replaced the socket, posted more or begun the shutdown, so start
            // over before waiting on stale values.
            if (!due.empty()) continue;

            std::shared_ptr<Connection> c;
            {
                std::lock_guard guard(lock);
                c = connection;
            }
            const auto now = Clock::now();
            const bool paused = c && pausedFor == c && now < pausedUntil;
            if (paused) next = std::min(next, pausedUntil);
            int timeout = -1;
            // The cast drops fractions, so 1 ms is added: 0.4 ms left would otherwise give 0 and
            // spin until the deadline.
            if (next != Clock::time_point::max())
                timeout = static_cast<int>(std::max<std::int64_t>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
            // poll() skips a negative descriptor. Clearing POLLIN would not be enough for a pause,
            // as POLLERR is reported whether asked for or not.
            pollfd fds[2] = {{wake, POLLIN, 0}, {(c && !paused) ? c->fd : -1, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0) continue;
            if (fds[0].revents & POLLIN) {
                std::uint64_t drained = 0;
                [[maybe_unused]] auto n = ::read(wake, &drained, sizeof drained);
            }
            if (c && !paused && (fds[1].revents & (POLLIN | POLLERR))) receiveFrom(c);
        }
    }
};

UdpDatagramTransport::UdpDatagramTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<UdpDatagramTransport> UdpDatagramTransport::create(const std::string& host, std::uint16_t port,
                                                                   std::optional<std::uint16_t> localPort, Hooks hooks) {
    auto impl = std::make_shared<Impl>();
    impl->host = host;
    impl->port = port;
    impl->localPort = localPort;
    impl->hooks = std::move(hooks);
    impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::shared_ptr<UdpDatagramTransport> t(new UdpDatagramTransport(impl));
    // Must precede connect() and the thread, because a failure reaches the transport through this
    // pointer.
    impl->self = t;
    impl->connect();
    impl->thread = std::thread([impl] { impl->run(); });
    return t;
}

UdpDatagramTransport::~UdpDatagramTransport() {
    close();
    {
        // Set under queueLock, where run() reads it before taking work; items still queued are
        // then dropped unrun.
        std::lock_guard guard(impl_->queueLock);
        impl_->stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake, &one, sizeof one);
    if (impl_->thread.joinable()) {
        // A thread cannot join itself. On any other thread the join waits for a handler call in
        // progress to finish.
        if (impl_->thread.get_id() == std::this_thread::get_id())
            impl_->thread.detach();  // released from its own handler: the loop ends on `stopping`
        else
            impl_->thread.join();
    }
}

void UdpDatagramTransport::send(std::span<const std::uint8_t> datagram) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard guard(impl_->lock);
        c = impl_->connection;
    }
    if (!c || c->fd < 0) return;
    // The result is ignored: a full buffer or an error loses this datagram and starts no restart.
    [[maybe_unused]] auto n = ::send(c->fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void UdpDatagramTransport::setReceiveHandler(Handler handler) {
    std::lock_guard guard(impl_->lock);
    impl_->handler = std::move(handler);
}

void UdpDatagramTransport::close() {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard guard(impl_->lock);
        impl_->closed = true;
        // Moved out so that the descriptor, if this was its last reference, is closed after the
        // lock is released.
        c = std::move(impl_->connection);
    }
}

std::int64_t UdpDatagramTransport::restarts() const {
    std::lock_guard guard(impl_->lock);
    return impl_->restarts;
}

std::optional<std::uint16_t> UdpDatagramTransport::boundPort() const {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard guard(impl_->lock);
        c = impl_->connection;
    }
    if (!c || c->fd < 0) return std::nullopt;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

int UdpDatagramTransport::boundFamily() const {
    std::lock_guard guard(impl_->lock);
    return impl_->connection && impl_->connection->fd >= 0 ? impl_->connection->family : 0;
}

void UdpDatagramTransport::failCurrentConnection() {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard guard(impl_->lock);
        c = impl_->connection;
    }
    // Carries the socket seen now: if it was replaced meanwhile, or reported twice, failed() finds
    // no match and counts nothing more.
    if (c) impl_->post([impl = impl_.get(), c] { impl->failed(c); });
}

}  // namespace qm::mediaplane
