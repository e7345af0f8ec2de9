#include "kit/relay/invite_rendezvous.h"

#include <future>


#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "constants/relay_labels.h"
#include "platform/crypto/crypto.h"
#include "platform/transport_stream/transport_stream.h"

namespace qm::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

crypto::ByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

crypto::Digest32 labelled(std::span<const std::uint8_t, 32> key, std::string_view label, std::string_view id) {
    std::string data(label);
    data += id;
    return crypto::hmac_sha256(crypto::ByteView(key.data(), key.size()), bytesOf(data));
}

// One HTTPS request with verification (system trust plus the extra CA), SNI and the host-name
// check; no redirect is followed; the whole exchange ends within `limit`.
class HttpsRequest : public std::enable_shared_from_this<HttpsRequest> {
public:
    struct Result {
        std::error_code error;
        unsigned status = 0;
        std::string body;
    };

    HttpsRequest(RelayEndpoint endpoint, std::string caFile, http::request<http::string_body> request)
        : endpoint_(std::move(endpoint)), caFile_(std::move(caFile)), request_(std::move(request)) {}

    Result run(std::chrono::milliseconds limit) {
        boost::system::error_code ec;
        tls_.set_verify_mode(asio::ssl::verify_peer);
        tls_.set_default_verify_paths(ec);
        if (!caFile_.empty()) {
            tls_.load_verify_file(caFile_, ec);
            if (ec) return {ec, 0, {}};
        }
        stream_.emplace(io_.get_executor(), tls_);
        stream_->expectServer(endpoint_.host, endpoint_.hostIsAddress);
        deadline_.expires_after(limit);
        deadline_.async_wait([self = shared_from_this()](boost::system::error_code e) {
            if (e) return;
            self->timedOut_ = true;
            self->resolver_.cancel();
            boost::system::error_code ignored;
            self->stream_->tcp().socket().close(ignored);
        });
        parser_.body_limit(InviteRendezvous::largestAnswer);
        resolver_.async_resolve(endpoint_.host, endpoint_.port,
                                [self = shared_from_this()](boost::system::error_code e, tcp::resolver::results_type r) {
                                    if (e) return self->finish(e);
                                    self->stream_->tcp().async_connect(
                                        r, [self](boost::system::error_code e2, const tcp::endpoint&) {
                                            if (e2) return self->finish(e2);
                                            self->handshake();
                                        });
                                });
        io_.run();
        return result_;
    }

private:
    void handshake() {
        stream_->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](boost::system::error_code e) {
            if (e) return self->finish(e);
            http::async_write(*self->stream_, self->request_, [self](boost::system::error_code e2, std::size_t) {
                if (e2) return self->finish(e2);
                http::async_read(*self->stream_, self->buffer_, self->parser_,
                                 [self](boost::system::error_code e3, std::size_t) {
                                     if (e3 == http::error::body_limit || e3 == http::error::buffer_overflow)
                                         return self->finish(KnockErrc::badServerResponse);
                                     if (e3) return self->finish(e3);
                                     self->result_.status = self->parser_.get().result_int();
                                     self->result_.body = std::move(self->parser_.get().body());
                                     self->finish({});
                                 });
            });
        });
    }

    void finish(std::error_code error) {
        result_.error = timedOut_ ? std::error_code(KnockErrc::timedOut) : error;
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
    beast::flat_buffer buffer_{InviteRendezvous::largestAnswer + 4096};
    http::response_parser<http::string_body> parser_;
    bool timedOut_ = false;
    Result result_;
};

}  // namespace

InviteRendezvous::InviteRendezvous(std::string_view id, std::span<const std::uint8_t, 32> secretHash,
                                   RendezvousOptions options)
    : options_(std::move(options)) {
    auto knock = labelled(secretHash, constants::invite_knock_label, id);
    capability_ = bearerText(knock);
    crypto::wipe(knock.data(), knock.size());
    const auto relay = labelled(secretHash, constants::invite_desktop_relay_label, id);
    std::copy(relay.begin(), relay.end(), relayCapability_.begin());
}

InviteRendezvous InviteRendezvous::fromSecret(std::string_view id, std::span<const std::uint8_t> secret,
                                              RendezvousOptions options) {
    auto hash = crypto::sha256(crypto::ByteView(secret.data(), secret.size()));
    InviteRendezvous out(id, hash, std::move(options));
    crypto::wipe(hash.data(), hash.size());
    return out;
}

InviteRendezvous::~InviteRendezvous() {
    crypto::wipe(capability_.data(), capability_.size());
    crypto::wipe(relayCapability_.data(), relayCapability_.size());
}

std::string InviteRendezvous::traceID() const {
    static constexpr char hex[] = "0123456789abcdef";
    const auto digest = crypto::sha256(bytesOf(capability_));
    std::string out;
    for (int i = 0; i < 6; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

InviteRendezvous::Answer InviteRendezvous::send(const std::optional<std::string>& body) const {
    const auto endpoint = relayEndpoint(options_.baseAddress, "knock");
    if (!endpoint.ok) return {RendezvousErrc::badAddress, 0, {}};
    http::request<http::string_body> request(body ? http::verb::post : http::verb::get, endpoint.target, 11);
    request.set(http::field::host, endpoint.hostHeader());
    request.set(http::field::authorization, "Bearer " + capability_);
    request.set(http::field::cache_control, "no-cache");
    if (body) {
        request.set(http::field::content_type, "application/json");
        request.body() = *body;
    }
    request.prepare_payload();
    auto exchange = std::make_shared<HttpsRequest>(endpoint, options_.extraCaFile, std::move(request));
    auto result = exchange->run(requestLimit);
    if (result.error) return {result.error, 0, {}};
    const unsigned expected = body ? 204 : 200;
    if (result.status != expected || result.body.size() > largestAnswer) return {KnockErrc::badServerResponse, 0, {}};
    return {{}, result.status, std::move(result.body)};
}

InviteRendezvous::ReadResult InviteRendezvous::read() const {
    auto answer = send(std::nullopt);
    if (answer.error) return {answer.error, std::nullopt};
    return parseRoutes(answer.body);
}

std::error_code InviteRendezvous::knock(const std::vector<std::string>& enrollment,
                                        const std::vector<std::string>& desktop) const {
    const auto body = knockBody(enrollment, desktop);
    if (!body) return KnockErrc::notConnectedToInternet;
    return send(body).error;
}

std::error_code InviteRendezvous::knockIPv4(const std::vector<std::string>& enrollment,
                                            const std::vector<std::string>& desktop) const {
    const auto body = knockBody(enrollment, desktop);
    if (!body) return KnockErrc::notConnectedToInternet;
    RendezvousSocket socket("knock4", capability_, std::nullopt, true, options_);
    auto result = std::make_shared<std::promise<std::error_code>>();
    auto future = result->get_future();
    auto settled = std::make_shared<std::atomic<bool>>(false);
    auto settle = [result, settled](std::error_code ec) {
        if (!settled->exchange(true)) result->set_value(ec);
    };
    std::vector<std::uint8_t> bytes(body->begin(), body->end());
    socket.connect([&socket, settle, bytes = std::move(bytes)](std::error_code ec) mutable {
        if (ec) return settle(ec);
        socket.send(std::move(bytes), [&socket, settle](std::error_code sent) {
            if (sent) return settle(sent);
            socket.expect("ok", settle);
        });
    });
    std::error_code outcome;
    if (future.wait_for(requestLimit) == std::future_status::ready) {
        outcome = future.get();
    } else {
        settle(KnockErrc::timedOut);
        outcome = future.get();
    }
    // Closing the socket waits for its thread, which runs the callbacks above.
    socket.cancel();
    return outcome;
}

}  // namespace qm::relay
