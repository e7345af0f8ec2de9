#include "kit/updates/https_download.h"

#include "platform/transport_stream/transport_stream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <functional>

namespace qm::updates {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int mostRedirects = 5;

// An aborted operation is what the resolver reports when its timer cancels it, and a timeout is
// what the stream reports when its own deadline passes, so both read as the same silence.
std::string errorText(const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted || error == beast::error::timeout)
        return "The server stopped answering.";
    if (error.category() == asio::error::get_ssl_category() || error == asio::ssl::error::stream_truncated)
        return "The server's certificate could not be verified (" + error.message() + ").";
    return error.message();
}

// One exchange with the server at `address` on `io`: the response's head in `parser`, its body as
// the parser's body type takes it. Each step gives up once the connection is idle for `idle`.
template <class Parser>
class Exchange {
public:
    // Keeps references to `address` and `parser`, so both must outlive the exchange.
    Exchange(asio::io_context& io, const HttpsAddress& address, Parser& parser, std::chrono::milliseconds idle,
             asio::ssl::context& tls)
        : address_(address), parser_(parser), idle_(idle), resolver_(io), resolveLimit_(io), stream_(io.get_executor(), tls) {
        stream_.expectServer(address.host, address.hostIsAddress);
        request_.method(http::verb::get);
        request_.target(address.target);
        request_.version(11);
        // An IPv6 host needs its brackets back here: "::1" with port 8443 is sent as "[::1]:8443".
        // The default port is left out.
        std::string host = address.hostIsAddress && address.host.find(':') != std::string::npos ? "[" + address.host + "]"
                                                                                               : address.host;
        if (address.port != "443") host += ":" + address.port;
        request_.set(http::field::host, host);
        request_.set(http::field::user_agent, "Quillmere Host updater");
        request_.set(http::field::connection, "close");
    }

    // Runs the exchange to its end on the io context; the first error, or none.
    boost::system::error_code run(asio::io_context& io) {
        // The resolver has no deadline of its own: a timer cancels it.
        resolveLimit_.expires_after(idle_);
        // An error here means the timer was cancelled because the resolver answered in time; only
        // a real expiry may cancel the resolver.
        resolveLimit_.async_wait([this](boost::system::error_code error) {
            if (!error) resolver_.cancel();
        });
        // Each step is started from the success handler of the one before, after setting a new
        // deadline, and each failure goes to finish(). The handlers capture `this`, which is sound
        // because run() does not return before the last of them has run.
        resolver_.async_resolve(address_.host, address_.port, [this](auto error, tcp::resolver::results_type found) {
            resolveLimit_.cancel();
            if (error) return finish(error);
            stream_.tcp().expires_after(idle_);
            stream_.tcp().async_connect(found, [this](auto error, const tcp::endpoint&) {
                if (error) return finish(error);
                stream_.tcp().expires_after(idle_);
                stream_.async_handshake(asio::ssl::stream_base::client, [this](auto error) {
                    if (error) return finish(error);
                    stream_.tcp().expires_after(idle_);
                    http::async_write(stream_, request_, [this](auto error, std::size_t) {
                        if (error) return finish(error);
                        readOn();
                    });
                });
            });
        });
        // Returns once no handler is pending: finish() starts nothing new, so the chain ends there
        // and `error_` holds its result.
        io.run();
        return error_;
    }

private:
    void readOn() {
        // Asked before each read, because a response can be complete with its head and a further
        // read would then wait for bytes that never come. The deadline is renewed for every read,
        // so a long download may take any time as long as bytes keep arriving within `idle` of
        // each other.
        if (parser_.is_done()) return finish({});
        stream_.tcp().expires_after(idle_);
        http::async_read_some(stream_, buffer_, parser_, [this](auto error, std::size_t) {
            if (error) return finish(error);
            readOn();
        });
    }
    // Reached once per exchange, on success too. Errors of the closing itself are dropped so that
    // they cannot replace the result.
    void finish(boost::system::error_code error) {
        error_ = error;
        boost::system::error_code ignored;
        stream_.tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.tcp().socket().close(ignored);
    }

    const HttpsAddress& address_;
    Parser& parser_;
    std::chrono::milliseconds idle_;
    tcp::resolver resolver_;
    asio::steady_timer resolveLimit_;
    transport::TransportStream stream_;
    http::request<http::empty_body> request_;
    beast::flat_buffer buffer_;
    boost::system::error_code error_;
};

std::string authorityOf(const HttpsAddress& address) {
    return (address.hostIsAddress && address.host.find(':') != std::string::npos ? "[" + address.host + "]"
                                                                                  : address.host) +
           ":" + address.port;
}

// Follows redirects to https:// addresses; `take` gets the body of the answer 200.
template <class Body>
std::optional<std::string> download(const std::string& url, DownloadLimits limits,
                                    const std::function<bool(typename Body::value_type&)>& prepare,
                                    const std::function<void(typename Body::value_type&)>& take) {
    // `prepare` runs before every request, on a new body, and returns false to give up; `take`
    // runs at most once, for the final answer. The result is empty on success and a sentence
    // otherwise. One TLS context, with peer verification on, serves all hops.
    asio::ssl::context tls(asio::ssl::context::tls_client);
    boost::system::error_code error;
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_default_verify_paths(error);
    if (error) return "The system's certificate authorities could not be read.";
    std::string current = url;
    // Hop 0 is the address asked for, so up to six requests are made; a redirect in the sixth
    // answer ends the loop with the last message below.
    for (int hop = 0; hop <= mostRedirects; ++hop) {
        const auto address = readHttpsAddress(current);
        if (!address)
            return hop == 0 ? "The address is not an https:// address."
                            : "The server redirected to an address that is not https://.";
        // A parser reads a single message, so each hop needs its own. The body must be ready
        // before the status is known, which is why `prepare` cannot wait for a 200.
        http::response_parser<Body> parser;
        parser.body_limit(limits.bytes);
        if (!prepare(parser.get().body())) return "The download could not be written.";
        asio::io_context io(1);
        std::optional<std::string> problem;
        // The exchange is a temporary that lives until run() has returned, and `io`, `address` and
        // `parser` outlive it.
        const auto error = Exchange<http::response_parser<Body>>(io, *address, parser, limits.idle, tls).run(io);
        if (error == http::error::body_limit) problem = "The download is larger than expected.";
        else if (error) problem = "Couldn't download from " + address->host + ": " + errorText(error);
        if (problem) return problem;
        const unsigned status = parser.get().result_int();
        if (status == 200) {
            take(parser.get().body());
            return std::nullopt;
        }
        // 304 is no redirect and falls through to the plain status message. Of the rest, "/new"
        // keeps host and port, while "//other/new" and "new" are passed on as they are and refused
        // by the next hop for lacking the scheme.
        if (status >= 300 && status < 400 && status != 304) {
            const std::string location(parser.get()[http::field::location]);
            if (location.empty()) return "The server redirected without saying where.";
            // A path on the same server, or a whole address (checked as the next hop's).
            current = location.front() == '/' && location.rfind("//", 0) != 0
                          ? "https://" + authorityOf(*address) + location
                          : location;
            continue;
        }
        return "The server answered " + std::to_string(status) + ".";
    }
    return "The server redirected too many times.";
}

}  // namespace

Expected<std::string, std::string> downloadText(const std::string& url, DownloadLimits limits) {
    std::string text;
    // A string needs no preparation, and the body is moved out because the parser is about to go
    // away.
    const auto problem = download<http::string_body>(
        url, limits, [](std::string&) { return true; }, [&](std::string& body) { text = std::move(body); });
    if (problem) return unexpected(*problem);
    return text;
}

std::optional<std::string> downloadFile(const std::string& url, const std::filesystem::path& file,
                                        DownloadLimits limits) {
    return download<http::file_body>(
        url, limits,
        [&](http::file_body::value_type& body) {
            // Runs again for each hop, and opening for writing empties the file, so nothing from a
            // redirect's body stays in front of the final one.
            boost::system::error_code error;
            body.open(file.c_str(), beast::file_mode::write, error);
            return !error;
        },
        [](http::file_body::value_type& body) { body.close(); });
}

}  // namespace qm::updates
