#include "kit/router/router_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "kit/router/socket_fd.h"

namespace qm::reach {
namespace {

struct HttpCategory : std::error_category {
    const char* name() const noexcept override { return "router-http"; }
    std::string message(int value) const override {
        switch (static_cast<HttpFailure>(value)) {
            case HttpFailure::unreachable: return "the router cannot be reached";
            case HttpFailure::timedOut: return "the router did not answer in time";
            case HttpFailure::notHttp: return "the router's answer is not a usable HTTP response";
        }
        return "router HTTP error";
    }
};

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int left = msLeft(deadline);
        if (left == 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, left);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // the next call reports the error
    }
}

std::string requestText(const HttpRequest& r) {
    std::string host = r.url.host.find(':') != std::string::npos ? "[" + r.url.host + "]" : r.url.host;
    if (r.url.port != 80) host += ":" + std::to_string(r.url.port);
    std::string text = r.method + " " + r.url.target + " HTTP/1.1\r\nHost: " + host +
                       "\r\nConnection: close\r\nUser-Agent: Quillmere\r\n";
    for (const auto& [name, value] : r.headers) text += name + ": " + value + "\r\n";
    if (!r.body.empty() || r.method == "POST") text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    return text + "\r\n" + r.body;
}

bool safeHeaderText(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

}  // namespace

std::error_code make_error_code(HttpFailure failure) {
    static const HttpCategory category;
    return {static_cast<int>(failure), category};
}

Expected<HttpAnswer, std::error_code> httpExchange(const HttpRequest& request, std::size_t bodyLimit,
                                                   std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    if (request.url.scheme != "http") return unexpected(make_error_code(HttpFailure::unreachable));
    for (const auto& [name, value] : request.headers)
        if (!safeHeaderText(name) || !safeHeaderText(value)) return unexpected(make_error_code(HttpFailure::notHttp));

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(request.url.host.c_str(), std::to_string(request.url.port).c_str(), &hints, &found) != 0 ||
        found == nullptr)
        return unexpected(make_error_code(HttpFailure::unreachable));
    SocketFd s(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) {
        ::freeaddrinfo(found);
        return unexpected(std::error_code(errno, std::system_category()));
    }
    const int rc = ::connect(s.get(), found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (rc != 0 && errno != EINPROGRESS) return unexpected(make_error_code(HttpFailure::unreachable));
    if (rc != 0) {
        if (!waitFor(s.get(), POLLOUT, deadline)) return unexpected(make_error_code(HttpFailure::timedOut));
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) return unexpected(make_error_code(HttpFailure::unreachable));
    }

    const std::string out = requestText(request);
    std::size_t sent = 0;
    while (sent < out.size()) {
        if (!waitFor(s.get(), POLLOUT, deadline)) return unexpected(make_error_code(HttpFailure::timedOut));
        const ssize_t n = ::send(s.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return unexpected(make_error_code(HttpFailure::unreachable));
        }
        sent += static_cast<std::size_t>(n);
    }

    HttpResponseReader reader(bodyLimit);
    char buffer[8192];
    for (;;) {
        if (!waitFor(s.get(), POLLIN, deadline)) return unexpected(make_error_code(HttpFailure::timedOut));
        const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return unexpected(make_error_code(HttpFailure::notHttp));
        }
        const auto step = n == 0 ? reader.finish() : reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (step == HttpResponseReader::Step::failed) return unexpected(make_error_code(HttpFailure::notHttp));
        if (step == HttpResponseReader::Step::done) return reader.take();
        if (n == 0) return unexpected(make_error_code(HttpFailure::notHttp));
    }
}

struct HttpResponseReader::Impl {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    std::string pending;
    bool failed = false;
};

HttpResponseReader::HttpResponseReader(std::size_t bodyLimit) : impl_(std::make_unique<Impl>()) {
    impl_->parser.header_limit(16 * 1024);
    impl_->parser.body_limit(bodyLimit);
}

HttpResponseReader::~HttpResponseReader() = default;

HttpResponseReader::Step HttpResponseReader::feed(std::string_view bytes) {
    namespace http = boost::beast::http;
    if (impl_->failed) return Step::failed;
    if (impl_->parser.is_done()) return Step::done;
    impl_->pending.append(bytes);
    while (!impl_->pending.empty() && !impl_->parser.is_done()) {
        boost::beast::error_code ec;
        const std::size_t used = impl_->parser.put(boost::asio::buffer(impl_->pending), ec);
        if (ec == http::error::need_more) break;
        if (ec) {
            impl_->failed = true;
            return Step::failed;
        }
        impl_->pending.erase(0, used);
        if (used == 0) break;
    }
    return impl_->parser.is_done() ? Step::done : Step::more;
}

HttpResponseReader::Step HttpResponseReader::finish() {
    if (impl_->failed) return Step::failed;
    if (impl_->parser.is_done()) return Step::done;
    boost::beast::error_code ec;
    impl_->parser.put_eof(ec);
    if (ec || !impl_->parser.is_done()) {
        impl_->failed = true;
        return Step::failed;
    }
    return Step::done;
}

HttpAnswer HttpResponseReader::take() {
    auto response = impl_->parser.release();
    return HttpAnswer{response.result_int(), std::move(response.body())};
}

}  // namespace qm::reach
