// An https:// address taken apart for a request: host, port and target. A value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::updates {

struct HttpsAddress {
    std::string host;  // without brackets
    std::string port;
    std::string target;  // the path and query, "/" at least
    bool hostIsAddress = false;
};

// An "https://host[:port][/path][?query]" address without user or fragment; nothing otherwise.
std::optional<HttpsAddress> readHttpsAddress(std::string_view url);

}  // namespace qm::updates
