#include "kit/relay/https_request.h"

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
        return "unknown error";
    }
};

// One HTTPS request with verification (system trust plus the extra CA), SNI and the host-name
// check; no redirect is followed; the whole exchange ends within `limit`.
class HttpsRequest : public std::enable_shared_from_this<HttpsRequest> {
public:
    struct Result {
        std::error_code error;
        unsigned status = 0;
        std::string body;
        std::string retryAfter;
        std::string challenge;
    };

    HttpsRequest(RelayEndpoint endpoint, std::string caFile, http::request<http::string_body> request,
                 std::size_t answerLimit)
        : endpoint_(std::move(endpoint)),
          caFile_(std::move(caFile)),
          request_(std::move(request)),
          buffer_(answerLimit + 4096) {
        parser_.body_limit(answerLimit);
    }

    // Runs the request to its end. With a cancel, a cancel() from another thread ends it early.
    Result run(std::chrono::milliseconds limit, HttpsCancel* cancel);

private:
    void start(std::chrono::milliseconds limit) {
        boost::system::error_code ec;
        tls_.set_verify_mode(asio::ssl::verify_peer);
        tls_.set_default_verify_paths(ec);
        if (!caFile_.empty()) {
            tls_.load_verify_file(caFile_, ec);
            if (ec) {
                result_.error = ec;
                return;
            }
        }
        stream_.emplace(io_.get_executor(), tls_);
        stream_->expectServer(endpoint_.host, endpoint_.hostIsAddress);
        deadline_.expires_after(limit);
        deadline_.async_wait([self = shared_from_this()](boost::system::error_code e) {
            if (e) return;
            self->timedOut_ = true;
            self->stopNow();
        });
        resolver_.async_resolve(endpoint_.host, endpoint_.port,
                                [self = shared_from_this()](boost::system::error_code e, tcp::resolver::results_type r) {
                                    if (e || self->stopped_) return self->finish(e);
                                    self->stream_->tcp().async_connect(
                                        r, [self](boost::system::error_code e2, const tcp::endpoint&) {
                                            if (e2 || self->stopped_) return self->finish(e2);
                                            self->handshake();
                                        });
                                });
        io_.run();
    }

    // Ends whatever is under way; no step starts after it (the run's own thread).
    void stopNow() {
        stopped_ = true;
        resolver_.cancel();
        deadline_.cancel();
        boost::system::error_code ignored;
        if (stream_) stream_->tcp().socket().close(ignored);
    }

    void handshake() {
        stream_->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](boost::system::error_code e) {
            if (e || self->stopped_) return self->finish(e);
            http::async_write(*self->stream_, self->request_, [self](boost::system::error_code e2, std::size_t) {
                if (e2 || self->stopped_) return self->finish(e2);
                http::async_read(*self->stream_, self->buffer_, self->parser_,
                                 [self](boost::system::error_code e3, std::size_t) {
                                     if (e3 == http::error::body_limit || e3 == http::error::buffer_overflow)
                                         return self->finish(HttpsErrc::answerTooLarge);
                                     if (e3 || self->stopped_) return self->finish(e3);
                                     self->result_.status = self->parser_.get().result_int();
                                     self->result_.retryAfter =
                                         std::string(self->parser_.get()[http::field::retry_after]);
                                     self->result_.challenge = std::string(self->parser_.get()[relayChallengeHeader]);
                                     self->result_.body = std::move(self->parser_.get().body());
                                     self->finish({});
                                 });
            });
        });
    }

    void finish(std::error_code error) {
        result_.error = timedOut_   ? std::error_code(HttpsErrc::timedOut)
                        : cancelled_ ? std::make_error_code(std::errc::operation_canceled)
                                     : error;
        deadline_.cancel();
        boost::system::error_code ignored;
        stream_->tcp().socket().close(ignored);
    }

    asio::io_context io_{1};
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    RelayEndpoint endpoint_;
    std::string caFile_;
    http::request<http::string_body> request_;
    std::optional<transport::TransportStream> stream_;
    tcp::resolver resolver_{io_};
    asio::steady_timer deadline_{io_};
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
    bool timedOut_ = false;
    bool stopped_ = false;
    bool cancelled_ = false;
    Result result_;
};

}  // namespace

HttpsRequest::Result HttpsRequest::run(std::chrono::milliseconds limit, HttpsCancel* cancel) {
    if (!cancel) {
        start(limit);
        return result_;
    }
    // The cancel reaches the run through its own queue; a cancel that comes after the run
    // finds nothing to stop.
    const auto key = cancel->attach([weak = weak_from_this()] {
        if (auto self = weak.lock()) asio::post(self->io_, [weak] {
                if (auto self = weak.lock()) {
                    self->cancelled_ = true;
                    self->stopNow();
                }
            });
    });
    if (key == 0) return {std::make_error_code(std::errc::operation_canceled), 0, {}};
    start(limit);
    cancel->detach(key);
    return result_;
}

void HttpsCancel::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (auto& [key, stop] : running_) stop();
}

bool HttpsCancel::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::uint64_t HttpsCancel::attach(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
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
    static const HttpsCategory category;
    return category;
}

std::error_code make_error_code(HttpsErrc code) { return {static_cast<int>(code), https_category()}; }

HttpsAnswer httpsRequest(const RelayEndpoint& endpoint, const std::string& extraCaFile, std::string_view method,
                         const HttpsHeaders& headers, std::string body, std::chrono::milliseconds limit,
                         std::size_t answerLimit, HttpsCancel* cancel) {
    http::request<http::string_body> request(http::string_to_verb(method), endpoint.target, 11);
    request.set(http::field::host, endpoint.hostHeader());
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!body.empty() || request.method() == http::verb::post) request.body() = std::move(body);
    request.prepare_payload();
    auto exchange = std::make_shared<HttpsRequest>(endpoint, extraCaFile, std::move(request), answerLimit);
    auto result = exchange->run(limit, cancel);
    return {result.error, result.status, std::move(result.body), std::move(result.retryAfter),
            std::move(result.challenge)};
}

}  // namespace qm::relay
