// Every socket and its deadline timer live on one strand of the process's Asio runtime; a
// connection's outcome is decided once (the first of completion, failure or deadline) and then
// posted to the main executor.
#include "host/linking/grant_exchange/letter_connections.h"

#include "host/linking/grant_exchange/letter_frame.h"
#include "kit/runtime/asio_queue.h"
#include "kit/runtime/executor_gate.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>

namespace qm::host {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = channel::QueueExecutor;

// A socket with its strand and one deadline; whoever finishes first wins.
struct Link : std::enable_shared_from_this<Link> {
    Link(runtime::Executor& main, Strand strand) : main(main), strand(strand), socket(strand), timer(strand) {}

    runtime::Executor& main;
    Strand strand;
    tcp::socket socket;
    channel::BootTimer timer;
    // The buffers are members because Asio only refers to them during an operation. The handlers
    // hold the link, which keeps them valid until the operation has ended.
    std::array<std::uint8_t, LetterFrame::headerBytes> header{};
    coding::Bytes body;
    coding::Bytes outgoing;
    // Read and set on the strand only. Once it is true, handlers that come late return without
    // reporting anything.
    bool finished = false;
    // Each armed deadline belongs to one step; a step that ended moves this on, so a deadline
    // that fired at the same moment finds itself stale.
    std::uint64_t step = 0;
    // Released with the link: the listener counts the connections it serves by these.
    std::shared_ptr<void> slot;

    // Operations still pending end with an error. This doesn't set `finished`, so a caller that
    // wants their handlers to stay silent must set it as well. Errors are ignored because the
    // socket may not be connected or may be closed already.
    void close() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        timer.cancel();
    }

    // Arms the deadline; when it passes first, the link closes and `expired` runs.
    void arm(std::chrono::milliseconds deadline, std::function<void()> expired) {
        timer.expires_after(deadline);
        // Cancelling can't take back a handler that is already queued, hence the number. The first
        // deadline carries 1; when its step ends, `step` becomes 2, and the queued handler sees
        // the difference and returns.
        timer.async_wait([self = shared_from_this(), mine = ++step, expired = std::move(expired)](
                             const boost::system::error_code& ec) {
            if (ec || self->finished || self->step != mine) return;
            // `expired` has to set `finished`. It runs in this same handler, so the reads and
            // writes that the close aborts find it set when their own handlers run.
            self->close();
            expired();
        });
    }

    // A connection that ended or was reset before the frame was complete counts as a bad record;
    // other errors count as unavailable and keep the system's text.
    static reach::RendezvousError failure(const boost::system::error_code& ec) {
        if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
            return reach::RendezvousError::badRecord();
        }
        return reach::RendezvousError::unavailable(ec.message());
    }

    // Reads one frame; `done` runs on the strand, once, before the link is finished.
    void readOneFrame(std::function<void(LetterResult)> done) {
        auto self = shared_from_this();
        // The header has a fixed size and tells how long the body is. The length is checked before
        // the body's buffer is sized, so a refused one allocates nothing and no body is read.
        asio::async_read(socket, asio::buffer(header),
                         asio::bind_executor(strand, [self, done](const boost::system::error_code& ec, std::size_t) {
                             if (self->finished) return;
                             if (ec) return done(unexpected(failure(ec)));
                             const auto length = LetterFrame::bodyLength(self->header);
                             if (!length) return done(unexpected(length.error()));
                             self->body.resize(*length);
                             asio::async_read(self->socket, asio::buffer(self->body),
                                              asio::bind_executor(self->strand, [self, done](const boost::system::error_code& ec2,
                                                                                              std::size_t) {
                                                  if (self->finished) return;
                                                  if (ec2) return done(unexpected(failure(ec2)));
                                                  done(std::move(self->body));
                                              }));
                         }));
    }

    void writeOneFrame(coding::Bytes bytes, std::function<void(const boost::system::error_code&)> done) {
        // The encoded frame goes into the member, as the local bytes are gone long before the
        // write ends.
        outgoing = LetterFrame::encode(bytes);
        asio::async_write(socket, asio::buffer(outgoing),
                          asio::bind_executor(strand, [self = shared_from_this(), done = std::move(done)](
                                                          const boost::system::error_code& ec, std::size_t) {
                              if (self->finished) return;
                              done(ec);
                          }));
    }

    // The outcome, once: the timer stops and the main executor hears it.
    template <class Value>
    void finish(std::function<void(Value)> done, Value value, bool closeAfter) {
        // A deadline that passed first has set the flag and posted its own outcome, so this call
        // does nothing then.
        if (finished) return;
        finished = true;
        timer.cancel();
        // A sent letter closes here, as its exchange is over. A served answer leaves the socket
        // open for the owner to cancel.
        if (closeAfter) close();
        main.post([done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
    }
};

// The main executor's handle on an accepted link. Each method only posts to the link's strand,
// where all of the link's state is used, and `done` comes back through the main executor.
class ServedConnection final : public LetterConnection {
public:
    explicit ServedConnection(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    // Dropping the last reference closes the socket, so a connection nobody serves doesn't stay
    // open.
    ~ServedConnection() override { cancel(); }

    void readFrame(std::chrono::milliseconds deadline, std::function<void(LetterResult)> done) override {
        // The handlers capture the link and not this object, which may be destroyed before they
        // run.
        auto link = link_;
        asio::post(link->strand, [link, deadline, done = std::move(done)] {
            // A read asked for after the end still gets its callback, with an error.
            if (link->finished) return link->main.post([done] { done(unexpected(reach::RendezvousError::badRecord())); });
            link->arm(deadline, [link, done] {
                link->finished = true;
                link->main.post([done] { done(unexpected(reach::RendezvousError::unavailable(std::string(noAnswerText)))); });
            });
            link->readOneFrame([link, done](LetterResult result) {
                // Ends the deadline of the read but leaves `finished` false, because the answer is
                // to be written on the same link. That is why the result is posted directly and
                // not through finish, which would make the following writeFrame fail.
                ++link->step;
                link->timer.cancel();
                // A refused frame ends the connection without an answer.
                if (!result.has_value()) {
                    link->finished = true;
                    link->close();
                }
                link->main.post([done, result = std::move(result)]() mutable { done(std::move(result)); });
            });
        });
    }

    void writeFrame(coding::Bytes body, std::chrono::milliseconds deadline, std::function<void(bool)> done) override {
        auto link = link_;
        asio::post(link->strand, [link, deadline, body = std::move(body), done = std::move(done)]() mutable {
            if (link->finished) return link->main.post([done] { done(false); });
            // The answer gets a full deadline of its own, whatever time the read took.
            link->arm(deadline, [link, done] {
                link->finished = true;
                link->main.post([done] { done(false); });
            });
            link->writeOneFrame(std::move(body), [link, done](const boost::system::error_code& ec) {
                link->finish<bool>(done, !ec, false);
            });
        });
    }

    // A read or write under way ends without its callback, since its handlers return on
    // `finished`. A result already posted to the main executor still arrives.
    void cancel() override {
        auto link = link_;
        asio::post(link->strand, [link] {
            link->finished = true;
            link->close();
        });
    }

private:
    std::shared_ptr<Link> link_;
};

// The object itself is a thin owner on the caller's side. The acceptor and everything its handlers
// need sit in Shared, which the handlers keep alive.
class TcpLetterListener final : public LetterListener {
public:
    TcpLetterListener(runtime::Executor& main, std::size_t maxConnections, Accepted accepted, std::function<void()> failed)
        : shared_(std::make_shared<Shared>(main, maxConnections, std::move(accepted), std::move(failed))) {}

    // The strand may be running a handler right now: nothing it does may reach this object, and
    // nothing reaches the main executor once this returns.
    ~TcpLetterListener() override {
        // The gate closes first, so a connection accepted from here on is no longer passed to the
        // owner.
        shared_->gate->close();
        shared_->open = false;
        // Closed on the strand because a handler may be using the acceptor there. This ends the
        // pending accept, and its handler lets go of Shared.
        asio::post(shared_->strand, [shared = shared_] {
            boost::system::error_code ignored;
            shared->acceptor.close(ignored);
        });
    }

    // Each step runs only if the ones before it succeeded, so the first error is the one reported.
    // The acceptor may be used off its strand here because no handler exists until the post at the
    // end.
    bool bind(const tcp::endpoint& endpoint, const std::string& device, std::string* problem) {
        tcp::acceptor& acceptor = shared_->acceptor;
        boost::system::error_code ec;
        acceptor.open(tcp::v4(), ec);
        // Lets a new listener take the port while earlier connections on it are still in
        // TIME_WAIT.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && !device.empty()) {
            // Limits the listener to connections that arrive through this interface. It comes
            // before the bind, so the socket doesn't listen on another interface even briefly.
            if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                             socklen_t(device.size())) != 0) {
                ec = boost::system::error_code(errno, boost::system::system_category());
            }
        }
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            if (problem) *problem = ec.message();
            return false;
        }
        // Read back from the socket, because with port 0 the system picks the number.
        port_ = acceptor.local_endpoint(ec).port();
        asio::post(shared_->strand, [shared = shared_] {
            // The listener may have been destroyed before this handler ran.
            if (shared->open) acceptNext(shared);
        });
        return true;
    }

    std::uint16_t port() const override { return port_; }

private:
    // What the strand's handlers use: it outlives the listener object as long as they run.
    struct Shared {
        Shared(runtime::Executor& main, std::size_t maxConnections, Accepted accepted, std::function<void()> failed)
            : main(main),
              gate(runtime::ExecutorGate::make(main)),
              strand(channel::channelRuntime().get_executor()),
              acceptor(strand),
              maxConnections(maxConnections),
              accepted(std::move(accepted)),
              failed(std::move(failed)) {}

        runtime::Executor& main;  // the links' own results go there
        std::shared_ptr<runtime::ExecutorGate> gate;
        Strand strand;
        tcp::acceptor acceptor;
        std::size_t maxConnections;
        Accepted accepted;
        std::function<void()> failed;
        // Allocated apart from Shared because a link can outlive it and still has to give its slot
        // back.
        std::shared_ptr<std::atomic<std::size_t>> live = std::make_shared<std::atomic<std::size_t>>(0);
        // Atomic because the destructor clears it on one thread while the strand's handlers read
        // it on another.
        std::atomic<bool> open{true};
    };

    // Runs on the strand.
    static void acceptNext(const std::shared_ptr<Shared>& shared) {
        auto link = std::make_shared<Link>(shared->main, asio::make_strand(channel::channelRuntime()));
        shared->acceptor.async_accept(
            link->socket, asio::bind_executor(shared->strand, [shared, link](const boost::system::error_code& ec) {
                if (!shared->open) return;
                if (ec) {
                    if (ec == asio::error::operation_aborted) return;
                    // After such an error no further accept is started, so the owner hears of it
                    // once and has to open a new listener. An aborted accept is the normal end and
                    // is not reported.
                    shared->gate->post([shared] {
                        if (shared->open && shared->failed) shared->failed();
                    });
                    return;
                }
                boost::system::error_code ignored;
                const auto remote = link->socket.remote_endpoint(ignored);
                const auto& live = shared->live;
                // With a limit of 16 and 16 links alive, the next connection is closed at once and
                // accepting goes on. Only this strand raises the count, so nothing can slip in
                // between the test and the increment.
                if (ignored || !remote.address().is_v4() || live->load() >= shared->maxConnections) {
                    link->close();
                } else {
                    live->fetch_add(1);
                    // A shared pointer runs its deleter even when it holds null. The count thus
                    // falls when the last holder of the link lets go, not already when its socket
                    // closes.
                    link->slot = std::shared_ptr<void>(nullptr, [live](void*) { live->fetch_sub(1); });
                    auto connection = std::make_shared<ServedConnection>(link);
                    // Work already posted runs after the listener went unless it looks first.
                    shared->gate->post([shared, connection, address = remote.address().to_v4().to_string()] {
                        // If the listener has gone, the task ends here and drops the connection,
                        // whose destructor closes the socket.
                        if (shared->open) shared->accepted(address, connection);
                    });
                }
                acceptNext(shared);
            }));
    }

    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
};

}  // namespace

// Problems at opening come back as null, with the text in `problem` if one was given. `failed` is
// kept for errors while accepting.
std::unique_ptr<LetterListener> LetterListener::open(runtime::Executor& executor, const Options& options,
                                                     Accepted accepted, std::function<void()> failed,
                                                     std::string* problem) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(options.address, ec);
    if (ec) {
        if (problem) *problem = "not an IPv4 address: " + options.address;
        return nullptr;
    }
    auto listener = std::make_unique<TcpLetterListener>(executor, options.maxConnections, std::move(accepted),
                                                        std::move(failed));
    if (!listener->bind(tcp::endpoint(address, options.port), options.device, problem)) return nullptr;
    return listener;
}

// One round trip over a fresh connection: connect, write the frame, read the answer, close. `done`
// is posted to the main executor in every case, so even an address that can't be parsed doesn't
// call back into the caller before this returns.
void sendLetter(runtime::Executor& executor, const std::string& address, std::uint16_t port, const std::string& source,
                coding::Bytes sealed, std::chrono::milliseconds deadline, std::function<void(LetterResult)> done) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address_v4(address, ec);
    if (ec || port == 0) {
        executor.post([done] { done(unexpected(reach::RendezvousError::badRecord())); });
        return;
    }
    auto link = std::make_shared<Link>(executor, asio::make_strand(channel::channelRuntime()));
    link->socket.open(tcp::v4(), ec);
    // The receiving side tells senders apart by their address, so the letter has to leave from the
    // overlay address. Port 0 leaves the choice of the local port to the system.
    if (!ec && !source.empty()) {
        const auto from = asio::ip::make_address_v4(source, ec);
        if (!ec) link->socket.bind(tcp::endpoint(from, 0), ec);
    }
    if (ec) {
        executor.post([done, text = ec.message()] { done(unexpected(reach::RendezvousError::unavailable(text))); });
        return;
    }
    asio::post(link->strand, [link, endpoint = tcp::endpoint(ip, port), sealed = std::move(sealed), deadline,
                              done = std::move(done)]() mutable {
        std::function<void(LetterResult)> finish = [link, done](LetterResult result) {
            link->finish<LetterResult>(done, std::move(result), true);
        };
        // A single deadline spans all the steps: with 8 s, a connect that takes 3 s leaves 5 s for
        // writing and for the answer. The link is closed by the time this handler runs.
        link->arm(deadline, [link, done] {
            link->finished = true;
            link->main.post([done] { done(unexpected(reach::RendezvousError::unavailable(std::string(noAnswerText)))); });
        });
        link->socket.async_connect(
            endpoint, asio::bind_executor(link->strand, [link, finish, sealed = std::move(sealed)](
                                                            const boost::system::error_code& connected) mutable {
                // The deadline has passed already and reported the outcome; the socket is closed.
                if (link->finished) return;
                if (connected) return finish(unexpected(reach::RendezvousError::unavailable(connected.message())));
                link->writeOneFrame(std::move(sealed), [link, finish](const boost::system::error_code& written) {
                    if (written) return finish(unexpected(Link::failure(written)));
                    link->readOneFrame(finish);
                });
            }));
    });
}

}  // namespace qm::host
