#include "relay/server/http_answer.h"

#include "relay/board/board_protocol.h"

#include <sstream>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

namespace qm::relay {

namespace http = boost::beast::http;
using board::board_challenge_header;

std::string response_head(const HttpAnswer& answer) {
    http::response<http::empty_body> response(answer.status, 11);
    response.set(http::field::server, "quillmere-relay");
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    if (answer.retry_after) response.set(http::field::retry_after, std::to_string(answer.retry_after));
    if (!answer.challenge.empty()) response.set(board_challenge_header, answer.challenge);
    response.keep_alive(answer.keep_alive);
    response.content_length(answer.body.size());
    std::ostringstream text;
    text << response.base();
    return std::move(text).str();
}

}  // namespace qm::relay
