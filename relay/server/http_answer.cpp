#include "relay/server/http_answer.h"

#include <sstream>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace qm::relay {

namespace http = boost::beast::http;

std::string response_text(http::status status, std::string body, std::string_view content_type) {
    http::response<http::string_body> response(status, 11);
    response.set(http::field::server, "quillmere-relay");
    if (!content_type.empty()) response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    response.keep_alive(false);
    response.prepare_payload();
    std::ostringstream text;
    text << response;
    return std::move(text).str();
}

}  // namespace qm::relay
