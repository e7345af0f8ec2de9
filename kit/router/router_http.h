// The HTTP exchanges with a home router: one request on a fresh TCP connection to a numeric
// address, no cookies, no redirects followed, a time limit for the whole exchange and a limit on
// the body. Blocking; any thread; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/router/http_url.h"

namespace qm::reach {

struct HttpAnswer {
    unsigned status = 0;
    std::string body;  // invalid UTF-8 kept as it came; callers read it as text
};

struct HttpRequest {
    std::string method = "GET";
    HttpURL url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

enum class HttpFailure {
    unreachable,  // no connection (refused, no route, not a numeric address)
    timedOut,     // the exchange took longer than its limit
    notHttp,      // the answer is no HTTP response, or its body is longer than the limit
};

std::error_code make_error_code(HttpFailure failure);

// Reads one HTTP/1.1 response as its bytes arrive: status line, headers (16 KiB at most), and a
// body by length, by chunks or up to the end of the stream, refused past `bodyLimit`.
class HttpResponseReader {
public:
    enum class Step { more, done, failed };

    explicit HttpResponseReader(std::size_t bodyLimit);
    ~HttpResponseReader();
    HttpResponseReader(const HttpResponseReader&) = delete;
    HttpResponseReader& operator=(const HttpResponseReader&) = delete;

    Step feed(std::string_view bytes);
    // The peer closed the stream.
    Step finish();
    // The response, once done.
    HttpAnswer take();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Expected<HttpAnswer, std::error_code> httpExchange(const HttpRequest& request, std::size_t bodyLimit,
                                                   std::chrono::milliseconds limit);

}  // namespace qm::reach

template <>
struct std::is_error_code_enum<qm::reach::HttpFailure> : std::true_type {};
