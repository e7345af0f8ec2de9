#include "relay/server/http_answer.h"

#include "relay/board/board_protocol.h"

namespace qm::relay {

namespace http = boost::beast::http;
using board::board_challenge_header;

std::string response_head(const HttpAnswer& answer) {
    // Written straight into one string, in the order an HTTP/1.1 writer puts them: every board
    // answer has one, so no message object is built and printed through a stream for it.
    const auto reason = http::obsolete_reason(answer.status);
    std::string out;
    out.reserve(160 + answer.content_type.size() + answer.challenge.size());
    out += "HTTP/1.1 ";
    out += std::to_string(static_cast<unsigned>(answer.status));
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\nServer: quillmere-relay\r\n";
    if (!answer.content_type.empty()) {
        out += "Content-Type: ";
        out += answer.content_type;
        out += "\r\n";
    }
    if (answer.retry_after) {
        out += "Retry-After: ";
        out += std::to_string(answer.retry_after);
        out += "\r\n";
    }
    if (!answer.challenge.empty()) {
        out += board_challenge_header;
        out += ": ";
        out += answer.challenge;
        out += "\r\n";
    }
    if (!answer.keep_alive) out += "Connection: close\r\n";
    out += "Content-Length: ";
    out += std::to_string(answer.body.size());
    out += "\r\n\r\n";
    return out;
}

}  // namespace qm::relay
