/*
 * Runs an HTTP exchange on the calling thread by driving a private io_context until its last
 * handler has ended. A request is built, a deadline armed, then begin either sends on the kept
 * connection or goes through open and handshake first; answered and failed lead to finish, which
 * settles the error. The stream, the TLS session and the pause after a failed open outlive an
 * exchange, while the parser, the flags and the result belong to one run. A cancel from another
 * thread is posted into the io_context, so it touches the run's state only between handlers.
 */
#include "kit/relay/https_request.h"

#include <poll.h>
#include <sys/stat.h>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/transport_stream/transport_stream.h"

namespace qm::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Where a connection keeps the TLS session the relay last gave it. The TLS layer hands new
// sessions to the context's callback, which finds the slot through the connection's TLS state.
struct SessionSlot {
    SSL_SESSION* session = nullptr;
    ~SessionSlot() {
        if (session) SSL_SESSION_free(session);
    }
    // Takes over the caller's reference to `fresh` and releases the one held before, so when a
    // connection brings several sessions the last one stays.
    void keep(SSL_SESSION* fresh) {
        if (session) SSL_SESSION_free(session);
        session = fresh;
    }
};

namespace {

class HttpsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "qm.https"; }
    std::string message(int value) const override {
        switch (static_cast<HttpsErrc>(value)) {
            case HttpsErrc::answerTooLarge:
                return "the relay's answer is too large";
            case HttpsErrc::timedOut:
                return "the relay did not answer in time";
        }
        // Reached for a value outside the enum, such as 0.
        return "unknown error";
    }
};

int sessionSlotIndex() {
    // The index is reserved once for the whole process; asking again would give another index, and
    // the callback would no longer find slots stored under the first.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, sessionSlotIndex()));
    // Returning 0 tells OpenSSL that the reference was not taken, so it releases the session
    // itself.
    if (!slot) return 0;
    slot->keep(session);
    return 1;  // the slot holds the reference now
}

// A file as it stands: a context made for it serves while it stays so.
std::string fileIdentity(const std::string& path) {
    if (path.empty()) return {};
    struct stat info{};
    // A file that cannot be read for its state is known by its path alone; loading it then gives
    // the caller the real error.
    if (::stat(path.c_str(), &info) != 0) return path;
    // A file rewritten in place changes its size or time and a replaced one its inode, so either
    // gives a new key and a newly loaded context.
    return path + '\n' + std::to_string(info.st_size) + '\n' + std::to_string(info.st_mtim.tv_sec) + '.' +
           std::to_string(info.st_mtim.tv_nsec) + '\n' + std::to_string(info.st_ino);
}

}  // namespace

std::shared_ptr<asio::ssl::context> relayTlsContext(const std::string& extraCaFile, std::error_code& error) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<asio::ssl::context>> made;
    error.clear();
    const auto key = fileIdentity(extraCaFile);
    // Held while the context is made too: a second thread with the same key waits and finds the
    // first one's context instead of loading the certificates again.
    std::lock_guard lock(mutex);
    if (auto found = made.find(key); found != made.end()) return found->second;
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_verify_mode(asio::ssl::verify_peer);
    context->set_default_verify_paths(ec);
    if (!extraCaFile.empty()) {
        context->load_verify_file(extraCaFile, ec);
        if (ec) {
            error = ec;
            return nullptr;
        }
    }
    // OpenSSL's own store is off, so sessions live in the connections' slots and open() must offer
    // them itself.
    SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context->native_handle(), onNewSession);
    // Stored only after the extra file has loaded, so a failed load is tried again on the next
    // call.
    made.emplace(key, context);
    return context;
}

struct HttpsConnection::Impl : std::enable_shared_from_this<Impl> {
    RelayEndpoint endpoint;
    std::string caFile;
    std::chrono::milliseconds keepIdle;

    asio::io_context io{1};
    tcp::resolver resolver{io};
    asio::steady_timer deadline{io};
    std::shared_ptr<asio::ssl::context> tls;
    // Declared before the stream and so destroyed after it: the stream's TLS state holds a bare
    // pointer to this slot.
    SessionSlot session;
    std::optional<transport::TransportStream> stream;  // the kept connection, while open
    beast::flat_buffer buffer;
    Clock::time_point lastAnswer{};
    Counts counts;
    // After a connection could not be opened: its error, until `pauseUntil`.
    std::error_code openError;
    Clock::time_point pauseUntil{};
    std::chrono::milliseconds pause{0};

    // The request under way.
    const http::request<http::string_body>* message = nullptr;
    std::optional<http::response_parser<http::string_body>> parser;
    std::size_t answerLimit = 0;
    // `resend` is the caller's permission, `reused` says the run is on a kept connection,
    // `stopped` forbids any further step, and the last two tell finish() which error to report.
    bool resend = false, reused = false, stopped = false, timedOut = false, cancelled = false;
    std::uint64_t run = 0;  // which request a cancel was posted for
    HttpsAnswer result;

    Impl(RelayEndpoint e, std::string ca, std::chrono::milliseconds keep)
        : endpoint(std::move(e)), caFile(std::move(ca)), keepIdle(keep) {}

    HttpsAnswer exchange(const http::request<http::string_body>& request, std::chrono::milliseconds limit,
                         std::size_t limitOfAnswer, bool mayResend) {
        message = &request;
        answerLimit = limitOfAnswer;
        resend = mayResend;
        stopped = timedOut = cancelled = false;
        result = {};
        // The last run() left the context stopped when it ran out of work; without the restart the
        // next one would return at once.
        io.restart();
        deadline.expires_after(limit);
        deadline.async_wait([self = shared_from_this()](boost::system::error_code e) {
            // Cancelling the timer cannot take back a handler that is already queued, so `stopped`
            // is checked as well.
            if (e || self->stopped) return;
            self->timedOut = true;
            self->stopNow();
        });
        begin();
        // Returns once no handler is left, so nothing uses the caller's request or the parser when
        // they are let go below.
        io.run();
        message = nullptr;
        parser.reset();
        return std::move(result);
    }

    // Whether the kept connection may carry the next request: young enough, and nothing arrived
    // on it since the last answer (the relay's end of it, or its TLS close).
    bool keptUsable() {
        if (Clock::now() - lastAnswer >= keepIdle) return false;
        pollfd ready{stream->tcp().socket().native_handle(), POLLIN | POLLRDHUP, 0};
        // With a zero timeout this only looks. Any event counts against the connection, unread
        // bytes as much as a hang-up, and so does a failing poll.
        return ::poll(&ready, 1, 0) == 0;
    }

    void drop() {
        if (!stream) return;
        // Ended without the TLS goodbye, the connection's session would be struck from
        // resumption: it is still good for the next connection.
        SSL_set_shutdown(stream->tls()->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        boost::system::error_code ignored;
        stream->tcp().socket().close(ignored);
        stream.reset();
        // Bytes left from the old connection would otherwise be read as the start of the next
        // one's answer.
        buffer.clear();
    }

    void begin() {
        if (stream && !keptUsable()) drop();
        reused = stream.has_value();
        if (reused) return send();
        open();
    }

    void open() {
        // Not again before the pause after a failure has passed.
        if (openError && Clock::now() < pauseUntil) return finish(openError);
        if (!tls) {
            std::error_code error;
            tls = relayTlsContext(caFile, error);
            // Starts no pause, and `tls` stays null, so the next request tries to load the file
            // again.
            if (!tls) return finish(error);
        }
        buffer.clear();
        stream.emplace(io.get_executor(), *tls);
        stream->expectServer(endpoint.host, endpoint.hostIsAddress);
        SSL* ssl = stream->tls()->native_handle();
        // Set before the handshake, since new sessions can arrive during it or, with TLS 1.3, with
        // later reads.
        SSL_set_ex_data(ssl, sessionSlotIndex(), &session);
        // SSL_set_session takes a reference of its own, so the slot keeps its session. If the
        // relay declines it, a full handshake follows.
        if (session.session && SSL_SESSION_is_resumable(session.session)) SSL_set_session(ssl, session.session);
        resolver.async_resolve(endpoint.host, endpoint.port,
                               [self = shared_from_this()](boost::system::error_code e, tcp::resolver::results_type r) {
                                   // `e` can be empty here when the stop came after the lookup had
                                   // succeeded; finish() then takes the error from the flags.
                                   if (e || self->stopped) return self->openFailed(e);
                                   self->stream->tcp().async_connect(
                                       r, [self](boost::system::error_code e2, const tcp::endpoint&) {
                                           if (e2 || self->stopped) return self->openFailed(e2);
                                           boost::system::error_code ignored;
                                           self->stream->tcp().socket().set_option(tcp::no_delay(true), ignored);
                                           self->handshake();
                                       });
                               });
    }

    void handshake() {
        stream->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](boost::system::error_code e) {
            if (e || self->stopped) return self->openFailed(e);
            ++self->counts.opened;
            if (SSL_session_reused(self->stream->tls()->native_handle())) ++self->counts.resumed;
            self->openError.clear();
            self->pause = std::chrono::milliseconds(0);
            self->send();
        });
    }

    void openFailed(std::error_code error) {
        drop();
        // A request given up, or out of time, says nothing about the relay.
        if (!stopped && error) {
            openError = error;
            // Failures in a row give 1, 2, 4, 8, 16 and then 30 s, as 32 is cut to the limit. A
            // completed handshake sets it back to 0. A request refused during the pause does not
            // come here and so does not lengthen it.
            pause = pause.count() == 0 ? firstPause : std::min(pause * 2, lastPause);
            pauseUntil = Clock::now() + pause;
        }
        finish(error);
    }

    void send() {
        // A parser reads one message, so each sending, the repeated one included, gets a new one.
        parser.emplace();
        parser->body_limit(answerLimit);
        http::async_write(*stream, *message, [self = shared_from_this()](boost::system::error_code e, std::size_t) {
            if (e || self->stopped) return self->failed(e);
            http::async_read(*self->stream, self->buffer, *self->parser,
                             [self](boost::system::error_code e2, std::size_t) { self->answered(e2); });
        });
    }

    void answered(boost::system::error_code e) {
        if (e == http::error::body_limit || e == http::error::buffer_overflow) {
            // The rest of the answer is still on its way over this connection, so it cannot carry
            // another request.
            drop();
            return finish(HttpsErrc::answerTooLarge);
        }
        if (e || stopped) return failed(e);
        auto& answer = parser->get();
        result.status = answer.result_int();
        result.retryAfter = std::string(answer[http::field::retry_after]);
        result.challenge = std::string(answer[relayChallengeHeader]);
        const bool keep = answer.keep_alive();
        result.body = std::move(answer.body());
        // The idle time that keptUsable() measures starts here, at the end of the answer.
        if (keep) lastAnswer = Clock::now();
        else drop();
        finish({});
    }

    void failed(std::error_code error) {
        const bool nothingCame = !parser || !parser->got_some();
        drop();
        // The relay ended the kept connection as the request went out: once more on a new one.
        if (reused && nothingCame && resend && !result.resent && !stopped) {
            // Both the report to the caller and the guard against a third sending. The deadline is
            // not set anew, so both sendings share one limit.
            result.resent = true;
            reused = false;
            return open();
        }
        finish(error);
    }

    // Ends whatever is under way; no step starts after it. The stream goes once its operations
    // have ended.
    void stopNow() {
        stopped = true;
        // The cancelled lookup still calls its handler, with an error, and the run reaches
        // finish() that way; closing the socket does the same for a connect, read or write.
        resolver.cancel();
        deadline.cancel();
        if (!stream) return;
        boost::system::error_code ignored;
        stream->tcp().socket().close(ignored);
    }

    void finish(std::error_code error) {
        // The flags go before `error`, because an operation ended by stopNow() reports only that
        // it was aborted, not why.
        result.error = timedOut    ? std::error_code(HttpsErrc::timedOut)
                       : cancelled ? std::make_error_code(std::errc::operation_canceled)
                                   : error;
        if (result.error) drop();
        stopped = true;
        // A timer left waiting would keep io.run(), and with it the caller, until the limit had
        // passed.
        deadline.cancel();
    }
};

HttpsConnection::HttpsConnection(RelayEndpoint endpoint, std::string extraCaFile, std::chrono::milliseconds keepIdle)
    : impl_(std::make_shared<Impl>(std::move(endpoint), std::move(extraCaFile), keepIdle)) {}

HttpsConnection::~HttpsConnection() { close(); }

// The TLS session stays in its slot, so the next request can still resume it on a new connection.
void HttpsConnection::close() { impl_->drop(); }

HttpsConnection::Counts HttpsConnection::counts() const { return impl_->counts; }

HttpsAnswer HttpsConnection::request(std::string_view target, std::string_view method, const HttpsHeaders& headers,
                                     std::string body, std::chrono::milliseconds limit, std::size_t answerLimit,
                                     HttpsCancel* cancel, bool resend) {
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, impl_->endpoint.hostHeader());
    // set() replaces a field of the same name, so of two equal names in `headers` the later one
    // stays.
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!body.empty() || request.method() == http::verb::post) request.body() = std::move(body);
    // Must follow the body, whose length it writes: a POST with an empty body gets Content-Length
    // 0, a GET without one gets no length.
    request.prepare_payload();
    if (!cancel) return impl_->exchange(request, limit, answerLimit, resend);
    // The cancel reaches the run through its own queue; one that comes after the run (or for an
    // earlier one) finds nothing to stop.
    const auto run = ++impl_->run;
    // The weak pointer keeps a registered stop from holding the connection alive. The stop only
    // posts, so cancel() does not wait for the run to end.
    const auto key = cancel->attach([weak = std::weak_ptr<Impl>(impl_), run] {
        if (auto self = weak.lock())
            asio::post(self->io, [weak, run] {
                auto self = weak.lock();
                if (!self || self->run != run || self->stopped) return;
                self->cancelled = true;
                self->stopNow();
            });
    });
    // Already cancelled: nothing was sent, and a kept connection stays as it was.
    if (key == 0) return {std::make_error_code(std::errc::operation_canceled), 0, {}};
    auto answer = impl_->exchange(request, limit, answerLimit, resend);
    cancel->detach(key);
    return answer;
}

void HttpsCancel::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Called under the lock, so a stop must not call back into this object. In return, once
    // detach() has returned, that stop is not called again.
    for (auto& [key, stop] : running_) stop();
}

bool HttpsCancel::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::uint64_t HttpsCancel::attach(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    // Checked under the same lock in which cancel() sets it: a run either sees the flag here or is
    // registered in time to be stopped. Keys start at 1, which leaves 0 free for this answer.
    if (cancelled_) return 0;
    const auto key = nextKey_++;
    running_.emplace(key, std::move(stop));
    return key;
}

void HttpsCancel::detach(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    running_.erase(key);
}

const std::error_category& https_category() {
    // One object for the process, since error codes compare their categories by address.
    static const HttpsCategory category;
    return category;
}

std::error_code make_error_code(HttpsErrc code) { return {static_cast<int>(code), https_category()}; }

HttpsAnswer httpsRequest(const RelayEndpoint& endpoint, const std::string& extraCaFile, std::string_view method,
                         const HttpsHeaders& headers, std::string body, std::chrono::milliseconds limit,
                         std::size_t answerLimit, HttpsCancel* cancel) {
    // Lives for this call only: its destructor closes the connection, and its TLS session and
    // pause go with it.
    HttpsConnection connection(endpoint, extraCaFile);
    auto headersClosing = headers;
    headersClosing.emplace_back("Connection", "close");
    return connection.request(endpoint.target, method, headersClosing, std::move(body), limit, answerLimit, cancel);
}

}  // namespace qm::relay
