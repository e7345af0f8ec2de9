// The server: the listening socket and its acceptor on the first I/O thread, the I/O threads,
// the counters' summary line, and the stop (at once, or draining every link first).
#include "relay/server/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "platform/tcp_backoff/retransmission_cap.h"
#include "relay/server/arrival.h"
#include "relay/server/client_address.h"
#include "relay/server/handover.h"

namespace qm::relay {

// Everything the server owns, and the handlers that run it. The acceptor and the timers live on
// the first shard's io_context, so their handlers all run on the one thread that serves it and
// share state such as next_shard without a lock. These handlers capture a bare `this`, so the
// object must outlive the run of the io_contexts.
struct Server::Impl {
    explicit Impl(ServerSettings s) : settings(std::move(s)), shared(settings) {
        // Zero threads in the settings means one per hardware thread. hardware_concurrency() may
        // itself return 0 when it cannot tell, hence the floor of one: first() needs a shard to
        // exist.
        unsigned threads = settings.threads ? settings.threads : std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < threads; ++i) shared.shards.push_back(std::make_unique<Shard>(shared, i));
        for (const auto& proxy : settings.trusted_proxies) {
            error_code ec;
            auto address = asio::ip::make_address(proxy, ec);
            if (!ec) shared.proxies.push_back(*key_of(address));
        }
    }
    // The acceptor must go before the shards for the same reason as the timers: it is registered
    // with the first shard's io_context.
    ~Impl() {
        shared.board.reset();
        acceptor.reset();
        // The timers go before the threads' io_contexts that serve them.
        retry.reset();
        summary_timer.reset();
        drain_timer.reset();
        shared.shards.clear();
    }

    Shard& first() { return *shared.shards.front(); }

    // Keeps one accept pending at a time; each completion starts the next, directly or through the
    // retry timer. The chain ends when the acceptor is closed.
    void accept() {
        acceptor->async_accept([this](error_code ec, tcp::socket socket) {
            // Closing the acceptor completes the pending accept with an error; without this check
            // that would be taken for a passing shortage and start the retry timer.
            if (!acceptor->is_open()) return;
            if (ec) {
                // Out of descriptors or a similar passing shortage: try again shortly
                // instead of spinning.
                retry->expires_after(std::chrono::milliseconds(100));
                retry->async_wait([this](error_code wait_ec) {
                    if (!wait_ec && acceptor->is_open()) accept();
                });
                return;
            }
            // Counted before the busy check, so a connection turned away there appears in both
            // accepted and refused.
            ++shared.accepted;
            // A program started beside the relay (one that runs it in its own process) does not
            // keep its connections open after the relay closed them.
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            // The slack over max_links leaves room for connections still in their handshake: with
            // max_links at 800 the mark is 800 + 100 + 16 = 916. A connection over it is closed,
            // without an answer, when the local socket is destroyed at the end of the handler.
            if (shared.alive >= settings.max_links + settings.max_links / 8 + 16) {
                ++shared.refused;  // handshakes in flight are bounded too
                shared.note(Event::busy);
            } else {
                hand_to_next_shard(std::move(socket));
            }
            accept();
        });
    }

    void hand_to_next_shard(tcp::socket socket) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // A phone's link silent for seconds comes back within a second; the kernel still gives up
        // on a silent link no sooner than the links' idle time-out ends it.
        net::capRetransmissionBackoff(socket.native_handle(),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(settings.idle_timeout));
        // The kernel keeps little unsent toward either side, so that a slow link's backlog stays
        // in the link's queue, which holds its partner back, and not in a socket buffer nobody
        // sees; the partner's own socket then fills, where its sender counts it.
        const int unsent = int(unsent_limit);
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
        // Round robin: with four shards, connections go to 0, 1, 2, 3 and then 0 again, however
        // many links each still holds.
        Shard& shard = *shared.shards[next_shard++ % shared.shards.size()];
        // An asio socket is tied to the io_context it was made on. It is released here and taken
        // up again on the target shard's own thread, where the Arrival is made and started; if
        // either step fails, the connection ends without one.
        auto handover = release(socket);
        if (!handover) return;
        asio::post(shard.ioc, [&shard, handover = std::move(*handover)]() mutable {
            auto socket = handover.take(shard.ioc);
            if (!socket) return;
            if (shard.shared.ssl)
                std::make_shared<Arrival>(shard, TransportStream(std::move(*socket), *shard.shared.ssl))->start();
            else
                std::make_shared<Arrival>(shard, TransportStream(std::move(*socket)))->start();
        });
    }

    void summary_line() {
        const auto st = stats();
        std::string line = "summary: links=" + std::to_string(st.links) + " rooms=" + std::to_string(st.rooms) +
                           " queued_bytes=" + std::to_string(st.queued_bytes) +
                           " queued_peak=" + std::to_string(st.queued_peak) +
                           " reading_bytes=" + std::to_string(st.reading_bytes) +
                           " board_bytes=" + std::to_string(st.board_bytes) +
                           " accepted=" + std::to_string(st.accepted) + " refused=" + std::to_string(st.refused) +
                           " board_requests=" + std::to_string(st.board_requests) +
                           " board_connections=" + std::to_string(st.board_connections) +
                           " forwarded=" + std::to_string(st.forwarded) +
                           " forwarded_bytes=" + std::to_string(st.forwarded_bytes) +
                           " dropped=" + std::to_string(st.dropped) + " replaced=" + std::to_string(st.replaced) +
                           " board_proofs=" + std::to_string(st.board_proofs) +
                           " board_tickets=" + std::to_string(st.board_tickets);
        const auto events = shared.log.counts_text();
        if (!events.empty()) line += " " + events;
        shared.log.write(line);
    }

    // Rearms itself after each line, so the interval runs from the end of one summary to the next.
    // shut_down() does not cancel it, and summaries go on while links drain.
    void schedule_summary() {
        summary_timer->expires_after(settings.log_interval);
        summary_timer->async_wait([this](error_code ec) {
            if (ec) return;
            summary_line();
            schedule_summary();
        });
    }

    // Looks every 10 ms whether the drain is over: no reservation left, or the deadline reached.
    // The deadline travels by value from one look to the next.
    void watch_drain(Clock::time_point deadline) {
        drain_timer->expires_after(std::chrono::milliseconds(10));
        drain_timer->async_wait([this, deadline](error_code ec) mutable {
            if (ec) return;
            const auto now = Clock::now();
            if (shared.reserved.load() == 0 || now >= deadline) return stop_all();
            // Every link has had its queue written and its close frame begun: a moment for the
            // close frames to leave, then stop without waiting for every answer.
            if (shared.unclosed.load() == 0 && shared.queued_total() == 0)
                deadline = std::min(deadline, now + std::chrono::milliseconds(200));
            watch_drain(deadline);
        });
    }

    // Makes every shard's run() return as soon as its current handler ends; handlers still waiting
    // are not run, so anything to be sent must have gone before.
    void stop_all() {
        for (auto& shard : shared.shards) {
            shard->work.reset();
            shard->ioc.stop();
        }
    }

    // Reads the counters while the shards go on working, so the figures are each current but need
    // not belong to one same instant.
    ServerStats stats() const {
        ServerStats st;
        st.links = sum(shared, &ShardCounters::links);
        st.rooms = sum(shared, &ShardCounters::rooms);
        st.accepted = shared.accepted;
        st.refused = shared.refused;
        st.board_requests = shared.board_requests;
        st.board_connections = shared.board_connections;
        st.forwarded = sum(shared, &ShardCounters::forwarded);
        st.forwarded_bytes = sum(shared, &ShardCounters::forwarded_bytes);
        st.dropped = sum(shared, &ShardCounters::dropped);
        st.replaced = sum(shared, &ShardCounters::replaced);
        st.queued_bytes = shared.queued_total();
        // The stored peak is raised when over_budget() is called, so the queues may have grown
        // past it since. With a stored peak of 4000 and 5000 bytes queued now, 5000 is reported;
        // the stored value stays as it is.
        st.queued_peak = std::max<std::uint64_t>(shared.queued_peak, st.queued_bytes);
        st.reading_bytes = shared.reading_total();
        st.board_bytes = shared.board_held.load();
        st.limited = shared.log.count(Event::address_links) + shared.log.count(Event::address_rate);
        st.stalled = shared.log.count(Event::write_stall);
        st.unpartnered = shared.log.count(Event::partner_wait);
        // There is a board only once open() has opened a notes database; otherwise both check
        // counts keep their initial values.
        if (shared.board) {
            const auto checks = shared.board->checks();
            st.board_proofs = checks.proofs;
            st.board_tickets = checks.tickets;
        }
        return st;
    }

    // Must stay declared before `shared`, which is constructed from this member; the constructor's
    // parameter has been moved from by then.
    ServerSettings settings;
    Shared shared;
    // Empty until open(), as are the timers, which sets them up on the first shard's io_context.
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> retry, summary_timer, drain_timer;
    std::size_t next_shard = 0;
    // Stays 0 until open() is listening; atomic because port() may be read from another thread.
    std::atomic<std::uint16_t> port{0};
};

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Defaulted here, where Impl is a complete type, as the unique_ptr needs to delete it.
Server::~Server() = default;

// Returns an empty string on success and otherwise the problem in words. Only the preparation
// happens here: the accept and the timers it starts are served once run() is going.
std::string Server::open() {
    auto& s = impl_->settings;
    if (auto problem = validate(s); !problem.empty()) return problem;
    error_code ec;
    // The context's presence is what makes hand_to_next_shard() choose a TLS stream, so it is set
    // up before the first accept. The options leave TLS 1.2 and newer.
    if (s.tls()) {
        auto& ctx = impl_->shared.ssl.emplace(asio::ssl::context::tls_server);
        ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        ctx.use_certificate_chain_file(s.certificate_file, ec);
        if (ec) return "cannot use the certificate " + s.certificate_file + ": " + ec.message();
        ctx.use_private_key_file(s.key_file, asio::ssl::context::pem, ec);
        if (ec) return "cannot use the key " + s.key_file + ": " + ec.message();
    }
    auto address = asio::ip::make_address(s.listen_address, ec);
    if (ec) return "bad listen address " + s.listen_address;
    // A second open() after a failed listen finds the board already there and does not open its
    // database again. The board is stored in `shared` only after its own open() succeeded.
    if (!s.notes_db.empty() && !impl_->shared.board) {
        board::BoardSettings board_settings;
        board_settings.database = s.notes_db;
        board_settings.quotas.notes_per_zone = s.zone_notes;
        board_settings.quotas.bytes_per_zone = s.zone_bytes;
        board_settings.quotas.zones_per_address = s.board_zones_per_address;
        board_settings.quotas.bytes_per_address = s.board_bytes_per_address;
        // Zero means no size was set; the default is then worked out from the database's path.
        board_settings.board_bytes = s.board_bytes ? s.board_bytes : default_board_bytes(s.notes_db);
        board_settings.note_lifetime = s.note_lifetime;
        board_settings.log = s.log;
        auto board = std::make_unique<board::Board>(std::move(board_settings));
        if (auto problem = board->open(); !problem.empty()) return problem;
        impl_->shared.board = std::move(board);
    }
    tcp::endpoint endpoint(address, s.port);
    auto& ioc = impl_->first().ioc;
    auto& acceptor = impl_->acceptor.emplace(ioc);
    impl_->retry.emplace(ioc);
    impl_->summary_timer.emplace(ioc);
    impl_->drain_timer.emplace(ioc);
    // Each step runs only if the ones before it succeeded, so `ec` still holds the first failure
    // for the message below. The address reuse option has to be set before bind to have its effect
    // there.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return "cannot listen on " + s.listen_address + " port " + std::to_string(s.port) + ": " + ec.message();
    }
    // Read back from the socket instead of copied from the settings, since binding port 0 lets the
    // system pick one.
    impl_->port = acceptor.local_endpoint(ec).port();
    impl_->accept();
    impl_->schedule_summary();
    for (auto& shard : impl_->shared.shards) shard->start_sweeping();
    return {};
}

std::uint16_t Server::port() const { return impl_->port; }

// Blocks until every shard has stopped. The calling thread serves the first shard and one new
// thread serves each other, so four shards take three new threads; with one thread per io_context,
// a shard's handlers never run at the same time as each other.
void Server::run() {
    auto& shards = impl_->shared.shards;
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < shards.size(); ++i) threads.emplace_back([&shard = *shards[i]] { shard.ioc.run(); });
    shards.front()->ioc.run();
    for (auto& thread : threads) thread.join();
}

// Ends at once, without draining queues; shut_down() is the gentle way.
void Server::stop() { impl_->stop_all(); }

void Server::shut_down() {
    auto* impl = impl_.get();
    // The exchange lets the first call through and turns later ones into no-ops, so the drain is
    // not started twice.
    if (impl->shared.stopping.exchange(true)) return;
    // Acceptor and timers may not be used from two threads at once, so they are touched on the
    // thread that serves them, whichever thread called. The drain limit starts to count when this
    // handler runs.
    asio::post(impl->first().ioc, [impl] {
        error_code ignored;
        if (impl->acceptor) impl->acceptor->close(ignored);
        if (impl->retry) impl->retry->cancel();
        impl->watch_drain(Clock::now() + impl->settings.drain_limit);
    });
    // Each shard closes its own links on its own thread, while the first thread watches the shared
    // counts for the end.
    for (auto& shard : impl->shared.shards) asio::post(shard->ioc, [&shard = *shard] { shard.shut_down(); });
}

void Server::log_summary() {
    auto* impl = impl_.get();
    // Posted so that the line is written on the same thread as the timed summaries; it appears
    // only while run() is serving that io_context.
    asio::post(impl->first().ioc, [impl] { impl->summary_line(); });
}

ServerStats Server::stats() const { return impl_->stats(); }

}  // namespace qm::relay
