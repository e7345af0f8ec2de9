#include "kit/updates/https_download.h"

#include "platform/transport_stream/transport_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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

struct Failure {
    std::string text;
};

std::string errorText(const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted || error == beast::error::timeout)
        return "The server stopped answering.";
    if (error.category() == asio::error::get_ssl_category() || error == asio::ssl::error::stream_truncated)
        return "The server's certificate could not be verified (" + error.message() + ").";
    return error.message();
}

// One exchange with the server at `address`: the response's head in `parser`, its body as the
// parser's body type takes it. Redirect targets come back for the caller to follow.
template <class Parser>
asio::awaitable<void> exchange(const HttpsAddress& address, Parser& parser, std::chrono::milliseconds idle,
                               asio::ssl::context& tls) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    transport::TransportStream stream(executor, tls);
    stream.expectServer(address.host, address.hostIsAddress);
    stream.tcp().expires_after(idle);
    // The resolver has no timer of its own: the stream's deadline closes nothing it waits on,
    // so a timer cancels it.
    asio::steady_timer resolveLimit(executor, idle);
    resolveLimit.async_wait([&resolver](boost::system::error_code error) {
        if (!error) resolver.cancel();
    });
    const auto endpoints = co_await resolver.async_resolve(address.host, address.port, asio::use_awaitable);
    resolveLimit.cancel();
    co_await stream.tcp().async_connect(endpoints, asio::use_awaitable);
    stream.tcp().expires_after(idle);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    http::request<http::empty_body> request(http::verb::get, address.target, 11);
    std::string hostHeader = address.hostIsAddress && address.host.find(':') != std::string::npos
                                 ? "[" + address.host + "]"
                                 : address.host;
    if (address.port != "443") hostHeader += ":" + address.port;
    request.set(http::field::host, hostHeader);
    request.set(http::field::user_agent, "Quillmere Host updater");
    request.set(http::field::connection, "close");
    stream.tcp().expires_after(idle);
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    while (!parser.is_done()) {
        stream.tcp().expires_after(idle);
        co_await http::async_read_some(stream, buffer, parser, asio::use_awaitable);
    }
    boost::system::error_code ignored;
    stream.tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
}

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
    asio::ssl::context tls(asio::ssl::context::tls_client);
    boost::system::error_code error;
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_default_verify_paths(error);
    if (error) return "The system's certificate authorities could not be read.";
    std::string current = url;
    for (int hop = 0; hop <= mostRedirects; ++hop) {
        const auto address = readHttpsAddress(current);
        if (!address)
            return hop == 0 ? "The address is not an https:// address."
                            : "The server redirected to an address that is not https://.";
        http::response_parser<Body> parser;
        parser.body_limit(limits.bytes);
        if (!prepare(parser.get().body())) return "The download could not be written.";
        asio::io_context io(1);
        std::optional<std::string> problem;
        asio::co_spawn(io, exchange(*address, parser, limits.idle, tls), [&](std::exception_ptr failure) {
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const boost::system::system_error& e) {
                problem = e.code() == http::error::body_limit
                              ? std::string("The download is larger than expected.")
                              : "Couldn't download from " + address->host + ": " + errorText(e.code());
            } catch (const std::exception& e) {
                problem = "Couldn't download from " + address->host + ": " + e.what();
            }
        });
        io.run();
        if (problem) return problem;
        const unsigned status = parser.get().result_int();
        if (status == 200) {
            take(parser.get().body());
            return std::nullopt;
        }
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
            boost::system::error_code error;
            body.open(file.c_str(), beast::file_mode::write, error);
            return !error;
        },
        [](http::file_body::value_type& body) { body.close(); });
}

}  // namespace qm::updates
