// Inside the relay server: an answer to a request that is not upgraded, as it goes on the wire.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace qm::relay {

struct HttpAnswer {
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string body;
    std::string_view content_type;  // none when empty
    unsigned retry_after = 0;       // seconds for Retry-After; 0: none
    bool keep_alive = false;        // the connection stays for the next request
    std::string challenge{};        // a note board answer's next challenge; none when empty
};

// The status line and the header lines; the body follows them as it is.
std::string response_head(const HttpAnswer& answer);

}  // namespace qm::relay
