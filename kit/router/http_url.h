// The plain "http" URLs of a home router: its device description and control URLs, read and
// resolved against each other. Only what the router's texts need: scheme, host (IPv4, a name, or
// an IPv6 literal in brackets), port and the request target; no user info. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::reach {

struct HttpURL {
    std::string scheme;  // lower-case
    std::string host;    // without brackets
    std::uint16_t port = 80;
    std::string target;  // path and query, starting with "/"

    // An absolute URL; nothing for other forms, user info, a bad port, or control characters.
    static std::optional<HttpURL> parse(std::string_view text);
    // `reference` taken relative to this URL: absolute, "//host…", "/path" or a relative path.
    std::optional<HttpURL> resolve(std::string_view reference) const;
    std::string text() const;
    friend bool operator==(const HttpURL&, const HttpURL&) = default;
};

}  // namespace qm::reach
