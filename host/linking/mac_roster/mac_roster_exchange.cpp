// Sockets and their timers live on strands of the channel runtime; the decisions (who asks,
// what to answer, what to take) are made on the main executor.
#include "host/linking/mac_roster/mac_roster_exchange.h"

#include <sys/socket.h>

#include <atomic>
#include <future>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "kit/runtime/asio_queue.h"

namespace qm::host {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// Each call makes a separate strand, so handlers of one socket never overlap while different
// sockets can progress in parallel.
Strand newStrand() { return asio::make_strand(channel::channelRuntime()); }

// One socket on its strand with one deadline.
struct Socket : std::enable_shared_from_this<Socket> {
    // The socket and the timer take the strand as their own executor, so a timer handler runs on
    // it even without bind_executor.
    explicit Socket(Strand s) : strand(s), socket(s), timer(s) {}
    Strand strand;
    tcp::socket socket;
    asio::steady_timer timer;
    // Collects what a fetch has read so far, or holds the answer while it is being written; it
    // lives here because asynchronous operations need the memory to stay put until they complete.
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> chunk;
    // Set once a fetch has its outcome; handlers that complete later see it and do nothing.
    bool finished = false;

    // Errors are ignored because the socket may never have connected. Closing makes pending
    // operations complete with an error, and their handlers let go of the Socket.
    void close() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        timer.cancel();
    }
};

// Reads to the end of the stream, at most `limit` bytes, in pieces of `piece`.
void readAll(const std::shared_ptr<Socket>& s, std::size_t limit, std::size_t piece,
             std::function<void(Expected<std::vector<std::uint8_t>, std::string>)> done) {
    s->chunk.resize(piece);
    s->socket.async_read_some(
        asio::buffer(s->chunk),
        asio::bind_executor(s->strand, [s, limit, piece, done](const boost::system::error_code& ec, std::size_t n) {
            if (s->finished) return;
            // Bytes are kept before the error is looked at. The limit is tested after each piece,
            // so the buffer can exceed it by at most one piece: with a limit of 100 and pieces of
            // 40 it grows to 40, 80, then 120 and is refused, while exactly 100 passes.
            s->buffer.insert(s->buffer.end(), s->chunk.begin(), s->chunk.begin() + std::ptrdiff_t(n));
            if (s->buffer.size() > limit) return done(unexpected(std::string("The roster is too large.")));
            // The end of the stream is the only sign that the roster is complete, as no length is
            // sent ahead of it.
            if (ec == asio::error::eof) return done(std::move(s->buffer));
            if (ec) return done(unexpected(ec.message()));
            readAll(s, limit, piece, done);
        }));
}

}  // namespace

// Every outcome, early errors included, is handed to `done` through the gate, so it is not called
// from a socket's strand. Once the gate is closed, `done` may never run.
void fetchMacRoster(const std::shared_ptr<runtime::ExecutorGate>& gate, const std::string& address, const std::string& source,
                    const RosterLimits& limits, std::function<void(Expected<reach::MacRoster, std::string>)> done) {
    using Result = Expected<reach::MacRoster, std::string>;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) {
        gate->post([done] { done(unexpected(std::string("Not an IPv4 address."))); });
        return;
    }
    auto s = std::make_shared<Socket>(newStrand());
    // Made here, so in the calling thread's network namespace.
    s->socket.open(tcp::v4(), ec);
    // The far side recognises the asker by the address the connection comes from, so the source
    // has to be this computer's own overlay address. Port 0 lets the system choose the port; an
    // empty source leaves the address to it as well.
    if (!ec && !source.empty()) {
        const auto from = asio::ip::make_address_v4(source, ec);
        if (!ec) s->socket.bind(tcp::endpoint(from, 0), ec);
    }
    if (ec) {
        gate->post([done, text = ec.message()] { done(unexpected(text)); });
        return;
    }
    // Deadline, connect and read all end here, and the first one wins. It runs on the strand, so
    // the plain flag is enough to make `done` be posted once.
    auto finish = [s, gate, done](Result result) {
        if (s->finished) return;
        s->finished = true;
        s->close();
        gate->post([done, result = std::move(result)]() mutable { done(std::move(result)); });
    };
    asio::post(s->strand, [s, finish, limits, address, endpoint = tcp::endpoint(ip, limits.port)] {
        // One deadline covers connecting and all reads together; it is not renewed per piece, so a
        // peer that trickles bytes cannot prolong the fetch.
        s->timer.expires_after(limits.fetch);
        s->timer.async_wait([finish, address](const boost::system::error_code& ec) {
            // A cancelled wait arrives with an error set, so only a deadline that really passed
            // reports a missing answer.
            if (!ec) finish(unexpected("No answer from " + address + "."));
        });
        s->socket.async_connect(endpoint, asio::bind_executor(s->strand, [s, finish, limits](const boost::system::error_code& ec) {
                                    if (s->finished) return;
                                    if (ec) return finish(unexpected(ec.message()));
                                    readAll(s, limits.maxBytes, limits.readSize,
                                            [finish](Expected<std::vector<std::uint8_t>, std::string> bytes) {
                                                if (!bytes) return finish(unexpected(bytes.error()));
                                                auto roster = reach::MacRoster::decode(*bytes);
                                                if (!roster) return finish(unexpected(std::string("Not a roster.")));
                                                finish(std::move(*roster));
                                            });
                                }));
    });
}

struct MacRosterExchange::Listener {
    Strand strand = newStrand();
    tcp::acceptor acceptor{strand};
    std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
    // Written on the acceptor's strand and read by listening() on the executor, hence atomic. The
    // next pull() sees it and binds again.
    std::atomic<bool> failed{false};
};

MacRosterExchange::MacRosterExchange(runtime::Executor& executor, RosterNetworkView network, RosterLimits limits)
    : executor_(executor), gate_(runtime::ExecutorGate::make(executor)), network_(std::move(network)), limits_(limits) {}

// Callbacks already queued on the executor are not stopped by closing the gate; they check the
// alive flag before they touch this object.
MacRosterExchange::~MacRosterExchange() {
    // The sockets' threads may still be finishing an accept or a fetch: nothing they post
    // reaches the executor after this.
    gate_->close();
    *alive_ = false;
    timer_.cancel();
    stopListening();
}

void MacRosterExchange::start() {
    // Calling start() again drops the earlier timer, so a single round of pulls stays scheduled.
    timer_.cancel();
    std::weak_ptr<bool> alive = alive_;
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [this, alive, tick] {
        if (alive.expired() || !*alive.lock()) return;
        pull();
        timer_ = executor_.postAfter(limits_.interval, *tick);
    };
    timer_ = executor_.postAfter(limits_.interval, *tick);
    pull();
}

bool MacRosterExchange::listening() const { return listener_ && !listener_->failed; }

void MacRosterExchange::stopListening() {
    if (listener_) {
        auto listener = listener_;
        *listener->open = false;
        // Closed on its strand (an accept may be under way there); waited for, so that the same
        // address can be bound again at once when the network comes back.
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        // The handler owns the listener and the promise, so both stay valid even if the wait below
        // gives up first.
        asio::post(listener->strand, [listener, closed] {
            boost::system::error_code ignored;
            listener->acceptor.close(ignored);
            closed->set_value();
        });
        // Bounded, so a busy channel runtime holds up the executor for a second at most.
        done.wait_for(std::chrono::seconds(1));
    }
    listener_.reset();
    boundAddress_.reset();
}

// One round: keeps the listener matched to the daemon's current address, then asks every linked
// computer for its roster. Without a daemon there is no address to serve on or ask from, so
// listening stops.
void MacRosterExchange::pull() {
    const auto daemon = network_.daemon ? network_.daemon() : std::nullopt;
    if (!daemon) {
        stopListening();
        return;
    }
    // Binds on the first round, after the address changed, or after accepting failed. This comes
    // before the check for a running pull, so slow fetches do not delay a rebind.
    if (!boundAddress_ || *boundAddress_ != daemon->overlayIPv4 || !listening()) bind(*daemon);
    // A round that is still waiting for answers is not overlapped by the next tick.
    if (pulling_) return;
    pulling_ = true;
    const auto linked = network_.linkedComputers ? network_.linkedComputers() : std::vector<mesh::MeshPeer>{};
    auto left = std::make_shared<std::size_t>(linked.size());
    // With nobody to ask no callback would ever clear the flag, and later rounds would be blocked.
    if (linked.empty()) {
        pulling_ = false;
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    for (const auto& peer : linked) {
        const auto key = peer.publicKey;
        fetchMacRoster(gate_, mesh::MeshConfig::overlayAddress(key), daemon->overlayIPv4, limits_,
                       [this, alive, left, key](Expected<reach::MacRoster, std::string> roster) {
                           if (alive.expired() || !*alive.lock()) return;
                           if (roster && network_.applyMacRoster) network_.applyMacRoster(roster->macs, key);
                           // Failed fetches count too. With three computers, one of them silent,
                           // the count goes 3, 2, 1 and reaches 0 only when the silent one's
                           // deadline passes; then the next round may fetch. The callbacks run on
                           // the executor, so a plain counter suffices.
                           if (--*left == 0) pulling_ = false;
                       });
    }
}

// The members are set only after every step succeeded. An early return leaves no listener and no
// bound address, which makes the next pull() try again.
void MacRosterExchange::bind(const RosterNetworkView::Daemon& daemon) {
    stopListening();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(daemon.overlayIPv4, ec);
    if (ec) return;
    auto listener = std::make_shared<Listener>();
    auto& acceptor = listener->acceptor;
    acceptor.open(tcp::v4(), ec);
    // Lets the address and port be bound again while connections of the previous listener are
    // still winding down.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Only the tunnel's interface: the same address arriving on another interface is not taken.
    if (!ec && !daemon.interface.empty() &&
        ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, daemon.interface.data(),
                     socklen_t(daemon.interface.size())) != 0)
        ec = boost::system::error_code(errno, boost::system::system_category());
    // Before the tunnel has the address this fails (EADDRNOTAVAIL); the next pull tries again.
    if (!ec) acceptor.bind(tcp::endpoint(address, limits_.port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    listener_ = listener;
    boundAddress_ = daemon.overlayIPv4;

    std::weak_ptr<bool> alive = alive_;
    // Each waiting accept holds the loop; it ends when the acceptor closes.
    auto accept = std::make_shared<std::function<void()>>();
    // A strong pointer here would make the function own itself and never be freed.
    std::weak_ptr<std::function<void()>> weakAccept = accept;
    auto gate = gate_;
    *accept = [this, gate, alive, listener, weakAccept] {
        auto loop = weakAccept.lock();
        if (!loop) return;
        auto s = std::make_shared<Socket>(newStrand());
        listener->acceptor.async_accept(
            s->socket, asio::bind_executor(listener->strand, [this, gate, alive, listener, loop, s](const boost::system::error_code& ec) {
                // A connection accepted just as listening stopped is dropped, and the loop ends
                // with it.
                if (!*listener->open) return;
                if (ec) {
                    // An aborted accept is the normal result of closing; any other error marks the
                    // listener for a new bind.
                    if (ec != asio::error::operation_aborted) listener->failed = true;
                    return;
                }
                boost::system::error_code ignored;
                const auto remote = s->socket.remote_endpoint(ignored);
                if (ignored || !remote.address().is_v4()) {
                    s->close();
                } else {
                    // `this` is only used on the executor, once `alive` says it is still there.
                    if (!gate->post([this, alive, s, address = remote.address().to_v4().to_string()] {
                            if (alive.expired() || !*alive.lock()) return s->close();
                            serve(address, s);
                        }))
                        s->close();
                }
                (*loop)();
            }));
    };
    // The posted handler keeps the loop alive until the first accept holds it, since the local
    // pointer goes when bind() returns.
    asio::post(listener->strand, [accept] { (*accept)(); });
}

// Decides on the executor who is asking and what they get; the socket itself is touched only
// through its strand. The asker must match exactly one peer by overlay address and also be among
// the computer keys, otherwise the connection closes without a byte.
void MacRosterExchange::serve(const std::string& remote, const std::shared_ptr<void>& connection) {
    auto s = std::static_pointer_cast<Socket>(connection);
    auto refuse = [s] { asio::post(s->strand, [s] { s->close(); }); };
    std::optional<mesh::MeshPeer> asker;
    int matches = 0;
    for (const auto& peer : network_.peers ? network_.peers() : std::vector<mesh::MeshPeer>{}) {
        if (mesh::MeshConfig::overlayAddress(peer.publicKey) != remote) continue;
        // Addresses are derived from keys, so two peers could share one. Two matches leave the
        // asker ambiguous and are refused just like none.
        ++matches;
        asker = peer;
    }
    if (matches != 1) return refuse();
    const auto computers = network_.computerKeys ? network_.computerKeys() : std::set<RosterNetworkView::Key>{};
    if (!computers.count(asker->publicKey)) return refuse();
    const auto linked = network_.linkedComputers ? network_.linkedComputers() : std::vector<mesh::MeshPeer>{};
    auto bytes = reach::MacRoster::answer(linked, asker->publicKey).encoded();
    if (bytes.empty()) return refuse();
    asio::post(s->strand, [s, bytes = std::move(bytes), limit = limits_.serve]() mutable {
        s->buffer = std::move(bytes);
        // Limits how long a slow reader can hold the connection; closing the socket also ends the
        // pending write.
        s->timer.expires_after(limit);
        s->timer.async_wait([s](const boost::system::error_code& ec) {
            if (!ec) s->close();
        });
        asio::async_write(s->socket, asio::buffer(s->buffer), asio::bind_executor(s->strand, [s](const boost::system::error_code&, std::size_t) {
                              // The answer is the whole stream: end it.
                              boost::system::error_code ignored;
                              // This is what the asker's readAll() sees as the end of the stream
                              // and takes as a complete roster.
                              s->socket.shutdown(tcp::socket::shutdown_send, ignored);
                              s->timer.cancel();
                              s->socket.close(ignored);
                          }));
    });
}

}  // namespace qm::host
