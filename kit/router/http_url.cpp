#include "kit/router/http_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace qm::reach {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool clean(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Joins a relative path to the folder of `base` and removes "." and ".." segments.
std::string mergePaths(std::string_view baseTarget, std::string_view reference) {
    std::string basePath(baseTarget.substr(0, baseTarget.find_first_of("?#")));
    std::string merged = basePath.substr(0, basePath.rfind('/') + 1) + std::string(reference);
    const auto query = merged.find_first_of("?#");
    std::string path = merged.substr(0, query), rest = query == std::string::npos ? "" : merged.substr(query);
    std::vector<std::string> segments;
    std::size_t at = 1;
    while (at <= path.size()) {
        auto next = path.find('/', at);
        std::string segment = path.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const bool last = next == std::string::npos;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (segment == ".") {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        at = next + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    if (out.empty()) out = "/";
    return out + rest;
}

}  // namespace

std::optional<HttpURL> HttpURL::parse(std::string_view text) {
    if (!clean(text)) return std::nullopt;
    const auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    HttpURL url;
    url.scheme = lower(text.substr(0, colon));
    if (!std::all_of(url.scheme.begin(), url.scheme.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }))
        return std::nullopt;
    std::string_view rest = text.substr(colon + 3);
    const auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view portText;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        // Only an IPv6 literal goes in brackets.
        url.host = lower(authority.substr(1, close - 1));
        in6_addr literal{};
        if (::inet_pton(AF_INET6, url.host.substr(0, url.host.find('%')).c_str(), &literal) != 1) return std::nullopt;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        const auto portColon = authority.rfind(':');
        if (portColon != std::string_view::npos) {
            portText = authority.substr(portColon + 1);
            authority = authority.substr(0, portColon);
            if (portText.empty()) return std::nullopt;
        }
        if (authority.empty() || authority.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
        url.host = lower(authority);
    }
    if (!portText.empty()) {
        auto port = parsePort(portText);
        if (!port) return std::nullopt;
        url.port = *port;
    } else {
        url.port = url.scheme == "https" ? 443 : 80;
    }
    if (target.empty() || target.front() != '/') url.target = "/" + std::string(target);
    else url.target = std::string(target);
    if (auto hash = url.target.find('#'); hash != std::string::npos) url.target.resize(hash);
    return url;
}

std::optional<HttpURL> HttpURL::resolve(std::string_view reference) const {
    if (!clean(reference)) return std::nullopt;
    if (reference.find("://") != std::string_view::npos) {
        const auto firstSlash = reference.find('/');
        if (reference.find("://") < firstSlash) return parse(reference);
    }
    if (reference.starts_with("//")) return parse(scheme + ":" + std::string(reference));
    HttpURL url = *this;
    if (reference.empty()) return url;
    if (reference.front() == '/') url.target = std::string(reference);
    else if (reference.front() == '?') url.target = target.substr(0, target.find('?')) + std::string(reference);
    else url.target = mergePaths(target, reference);
    if (auto hash = url.target.find('#'); hash != std::string::npos) url.target.resize(hash);
    if (url.target.empty()) url.target = "/";
    return url;
}

std::string HttpURL::text() const {
    std::string out = scheme + "://";
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (scheme == "https" ? 443 : 80)) out += ":" + std::to_string(port);
    return out + target;
}

}  // namespace qm::reach
