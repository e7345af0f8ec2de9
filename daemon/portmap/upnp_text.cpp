#include "daemon/portmap/upnp_text.h"

#include "core/json/utf8.h"
#include "platform/markup_text/markup_text.h"

#include <algorithm>

namespace quillmere_net::portmap::upnp {
namespace {

using json::append_utf8;

constexpr std::string_view crlf = "\r\n";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view t) {
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    return t;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Unsigned decimal with an optional leading "+", no overflow.
template <typename T>
std::optional<T> read_unsigned(std::string_view t, unsigned base) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const std::uint64_t max = static_cast<std::uint64_t>(static_cast<T>(~T{0}));
    for (char c : t) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') d = static_cast<unsigned>(lower(c) - 'a' + 10);
        else return std::nullopt;
        if (v > (max - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return static_cast<T>(v);
}

std::vector<std::string_view> split_crlf(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        std::size_t at = text.find(crlf);
        if (at == std::string_view::npos) {
            lines.push_back(text);
            return lines;
        }
        lines.push_back(text.substr(0, at));
        text.remove_prefix(at + 2);
    }
}

}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> b) {
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (excludes overlongs and surrogates).
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        if (len == 0) {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        // A maximal valid prefix of a broken sequence becomes one replacement character.
        std::size_t k = 1;
        while (k < len && i + k < b.size()) {
            const std::uint8_t lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
            if (b[i + k] < lo_k || b[i + k] > hi_k) break;
            ++k;
        }
        if (k == len) {
            out.append(reinterpret_cast<const char*>(&b[i]), len);
        } else {
            append_utf8(out, 0xFFFD);
        }
        i += k;
    }
    return out;
}

std::optional<Response> parse_http(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    static constexpr std::uint8_t sep[] = {'\r', '\n', '\r', '\n'};
    auto it = std::search(bytes.begin(), bytes.end(), std::begin(sep), std::end(sep));
    if (it == bytes.end()) return std::nullopt;
    const auto head_len = static_cast<std::size_t>(it - bytes.begin());
    const std::string head = lossy_utf8(bytes.first(head_len));
    const std::span<const std::uint8_t> rest = bytes.subspan(head_len + 4);

    // The status is the second whitespace-separated token.
    std::string_view h = head;
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < h.size() && tokens.size() < 2) {
        while (i < h.size() && is_space(h[i])) ++i;
        std::size_t j = i;
        while (j < h.size() && !is_space(h[j])) ++j;
        if (j > i) tokens.push_back(h.substr(i, j - i));
        i = j;
    }
    if (tokens.size() < 2) return std::nullopt;
    auto status = read_unsigned<std::uint16_t>(tokens[1], 10);
    if (!status) return std::nullopt;

    bool chunked = false;
    for (std::string_view line : split_crlf(h)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!equals_ignoring_case(trim(line.substr(0, colon)), "transfer-encoding")) continue;
        std::string value(line.substr(colon + 1));
        std::transform(value.begin(), value.end(), value.begin(), lower);
        if (value.find("chunked") != std::string::npos) chunked = true;
    }

    if (!chunked) return Response{*status, lossy_utf8(rest)};

    std::vector<std::uint8_t> body;
    std::size_t pos = 0;
    bool ended = false;
    while (rest.size() - pos > 1) {
        std::size_t eol = std::string::npos;
        for (std::size_t k = pos; k + 1 < rest.size(); ++k) {
            if (rest[k] == '\r' && rest[k + 1] == '\n') {
                eol = k;
                break;
            }
        }
        if (eol == std::string::npos) return std::nullopt;
        std::string size_line(rest.begin() + static_cast<std::ptrdiff_t>(pos),
                              rest.begin() + static_cast<std::ptrdiff_t>(eol));
        size_line = std::string(trim(std::string_view(size_line).substr(0, size_line.find(';'))));
        auto size = read_unsigned<std::uint64_t>(size_line, 16);
        if (!size) return std::nullopt;
        pos = eol + 2;
        if (*size == 0 || *size > rest.size() - pos) {
            ended = true;
            break;
        }
        body.insert(body.end(), rest.begin() + static_cast<std::ptrdiff_t>(pos),
                    rest.begin() + static_cast<std::ptrdiff_t>(pos + *size));
        pos += *size;
        if (rest.size() - pos >= 2 && rest[pos] == '\r' && rest[pos + 1] == '\n') pos += 2;
    }
    if (!ended) return std::nullopt;
    return Response{*status, lossy_utf8(body)};
}

std::string description_request(const Target& target) {
    return "GET " + target.path + " HTTP/1.1\r\nHost: " + to_string(target.address) +
           "\r\nConnection: close\r\n\r\n";
}

std::string soap(const Endpoint& address, std::string_view path, std::string_view service_type,
                 std::string_view action, const Arguments& arguments) {
    std::string args;
    for (const auto& [name, value] : arguments) args += "<" + name + ">" + qm::markup_text::escaped(value) + "</" + name + ">";
    std::string body = "<?xml version=\"1.0\"?>"
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                       "<s:Body><u:";
    body += action;
    body += " xmlns:u=\"";
    body += service_type;
    body += "\">" + args + "</u:";
    body += action;
    body += "></s:Body></s:Envelope>";
    std::string head = "POST ";
    head += path;
    head += " HTTP/1.1\r\nHost: " + to_string(address) +
            "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"";
    head += service_type;
    head += "#";
    head += action;
    head += "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return head + body;
}

Arguments add_arguments(std::uint16_t external_port, const Ipv4& internal_client, std::uint16_t internal_port,
                        std::uint32_t lease_duration) {
    return {{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(external_port)},
            {"NewProtocol", "UDP"},
            {"NewInternalPort", std::to_string(internal_port)},
            {"NewInternalClient", to_string(internal_client)},
            {"NewEnabled", "1"},
            {"NewPortMappingDescription", "Quillmere"},
            {"NewLeaseDuration", std::to_string(lease_duration)}};
}

Arguments delete_arguments(std::uint16_t external_port) {
    return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", "UDP"}};
}

std::optional<std::string> location(std::string_view text) {
    for (std::string_view line : split_crlf(text)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (equals_ignoring_case(trim(line.substr(0, colon)), "location"))
            return std::string(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::optional<Target> on_router(std::string_view url, const Ipv4& router_ip) {
    if (url.size() < 7 || (url.substr(0, 7) != "http://" && url.substr(0, 7) != "HTTP://")) return std::nullopt;
    url.remove_prefix(7);
    std::size_t slash = url.find('/');
    std::string_view host = url.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    std::optional<Endpoint> address = parse_endpoint(host);
    if (!address) {
        auto ip = parse_ipv4(host);
        if (!ip) return std::nullopt;
        address = Endpoint{*ip, 80};
    }
    if (address->ip != router_ip) return std::nullopt;
    return Target{*address, path};
}

std::optional<Target> resolve(std::string_view url, const Target& base, const Ipv4& router_ip) {
    if (url.find("://") != std::string_view::npos) return on_router(url, router_ip);
    if (!url.empty() && url.front() == '/') return Target{base.address, std::string(url)};
    std::size_t last = base.path.rfind('/');
    std::string dir = last == std::string::npos ? "/" : base.path.substr(0, last + 1);
    return Target{base.address, dir + std::string(url)};
}

std::optional<std::string> element(std::string_view text, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    std::size_t a = text.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    a += open.size();
    std::size_t b = text.find(close, a);
    if (b == std::string_view::npos) return std::nullopt;
    return std::string(trim(text.substr(a, b - a)));
}

std::optional<Service> control(std::string_view description, const Target& base, const Ipv4& router_ip) {
    Target root = base;
    if (auto url_base = element(description, "URLBase")) {
        if (auto t = on_router(*url_base, router_ip)) root = *t;
    }
    for (std::string_view type : service_types) {
        const std::string marker = "<serviceType>" + std::string(type) + "</serviceType>";
        std::size_t at = description.find(marker);
        if (at == std::string_view::npos) continue;
        std::size_t end = description.find("</service>", at);
        std::string_view section = description.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        auto url = element(section, "controlURL");
        if (!url) continue;
        auto target = resolve(*url, root, router_ip);
        if (!target) continue;
        return Service{target->address, target->path, std::string(type)};
    }
    return std::nullopt;
}

std::optional<std::uint32_t> error_code(std::string_view body) {
    auto text = element(body, "errorCode");
    if (!text) return std::nullopt;
    return read_unsigned<std::uint32_t>(*text, 10);
}

}  // namespace quillmere_net::portmap::upnp
