// Inside the relay server: an answer to a request that is not upgraded, as it goes on the wire.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace qm::relay {

// The connection closes after it.
std::string response_text(boost::beast::http::status status, std::string body, std::string_view content_type);

}  // namespace qm::relay
