#include "kit/updates/https_address.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace qm::updates {

std::optional<HttpsAddress> readHttpsAddress(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    // Leaves at least one character after the scheme, so the indexing below stays in range.
    if (url.size() <= scheme.size() || url.size() > 2048) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
    // Refusing spaces, line breaks and control characters keeps host and target from splitting the
    // request line or the Host header.
    for (unsigned char c : url)
        if (c <= ' ' || c >= 0x7f) return std::nullopt;
    if (url.find('#') != std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    HttpsAddress out;
    out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (out.target.front() == '?') out.target.insert(0, "/");
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view port;
    // "[::1]:8443" gives host "::1" and port "8443"; the brackets are needed because the host
    // itself has colons.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || after.size() == 1)) return std::nullopt;
        port = after.empty() ? std::string_view("443") : after.substr(1);
    } else {
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        port = colon == std::string_view::npos ? std::string_view("443") : authority.substr(colon + 1);
    }
    if (out.host.empty() || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    out.port = std::string(port);
    boost::system::error_code error;
    boost::asio::ip::make_address(out.host, error);
    out.hostIsAddress = !error;
    // Brackets are only for addresses, so "[example.org]" is refused.
    if (authority.front() == '[' && !out.hostIsAddress) return std::nullopt;
    return out;
}

}  // namespace qm::updates
