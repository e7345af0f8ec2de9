/*
 * Checks and cleans names shown to people, derives this computer's name, and picks or parses IPv4
 * addresses. The name functions work on decoded characters but cut the original text by byte
 * offsets, which decode supplies as a start for each character and, on request, an end. Addresses
 * are four bytes in the order they are written, so their parts compare directly. The functions
 * keep no state between calls.
 */
#include "daemon/join/names.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>


namespace quillmered::join {

namespace {

// The characters of a UTF-8 text, invalid sequences as U+FFFD.
std::vector<std::pair<char32_t, std::size_t>> decode(std::string_view text, std::vector<std::size_t>* ends = nullptr) {
    std::vector<std::pair<char32_t, std::size_t>> out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past at least one byte, so the loop ends even on broken input, and it
        // sets c negative for an ill-formed sequence.
        U8_NEXT(s, i, n, c);
        out.emplace_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), static_cast<std::size_t>(start));
        if (ends) ends->push_back(static_cast<std::size_t>(i));
    }
    return out;
}

}  // namespace

// Reads the bytes itself instead of calling decode, whose result can't tell a genuine U+FFFD from
// a replaced sequence.
bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

namespace {

// Covers the C0 controls, DEL and the C1 controls.
bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool dotted_ipv4(const std::string& text) {
    in_addr a{};
    return text.size() <= 15 && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Matches Unicode's format category: invisible characters such as the zero-width joiner U+200D or
// the direction override U+202E, which can make two names look alike.
bool is_format(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }

std::string trim_white_space(std::string_view text) {
    std::vector<std::size_t> ends;
    auto chars = decode(text, &ends);
    std::size_t first = 0, last = chars.size();
    while (first < last && u_isUWhiteSpace(static_cast<UChar32>(chars[first].first))) ++first;
    while (last > first && u_isUWhiteSpace(static_cast<UChar32>(chars[last - 1].first))) --last;
    // With no character left, the indexes on the next line would fall outside both vectors.
    if (first == last) return {};
    return std::string(text.substr(chars[first].second, ends[last - 1] - chars[first].second));
}

// The limit of 256 counts bytes, not characters. Validity is checked first, so the later decode
// replaces nothing.
bool name_ok(std::string_view name, bool non_blank) {
    if (name.empty() || name.size() > 256 || !valid_utf8(name)) return false;
    if (non_blank && trim_white_space(name).empty()) return false;
    for (auto [c, at] : decode(name))
        if (control(c) || is_format(c)) return false;
    return true;
}

std::string printable(std::string_view text) {
    std::string out;
    std::vector<std::size_t> ends;
    auto chars = decode(text, &ends);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (control(chars[i].first) || is_format(chars[i].first)) continue;
        out.append(text.substr(chars[i].second, ends[i] - chars[i].second));
    }
    return out;
}

// Re-encodes the decoded characters, so broken bytes become U+FFFD and the result is valid UTF-8.
// The name ends at the first dot: studio.local gives studio, while .local leaves nothing and gives
// Computer.
std::string computer_name_of(std::string_view host_name) {
    std::string decoded;
    for (auto [c, at] : decode(host_name)) {
        char buf[4];
        std::int32_t n = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(c), error);
        (void)error;  // every character fits in four bytes
        decoded.append(buf, static_cast<std::size_t>(n));
    }
    auto name = trim_white_space(decoded.substr(0, decoded.find('.')));
    return name.empty() ? "Computer" : name;
}

std::string computer_name() {
    char buf[257] = {};
    // The buffer is zero-filled and one byte longer than the size passed, so a cut name still ends
    // in a zero. A failed call leaves an empty name, which becomes Computer.
    if (::gethostname(buf, 256) != 0) buf[0] = 0;
    return computer_name_of(std::string_view(buf, ::strnlen(buf, 256)));
}

std::optional<std::array<std::uint8_t, 4>> local_address(const std::optional<std::string>& hint,
                                                          const std::vector<quillmere_net::sys::IpAddress>& addresses) {
    std::vector<std::array<std::uint8_t, 4>> kept;
    for (const auto& a : addresses) {
        if (a.v6) continue;
        std::array<std::uint8_t, 4> ip{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
        // Private 10.x.x.x addresses count, except those in 10.77.x.x.
        const bool ten = ip[0] == 10 && !(ip[1] == 77);
        // The mask keeps the upper four bits, so the second byte may run from 16 to 31: 31 gives
        // 16 and passes, 32 gives 32 and doesn't.
        const bool one72 = ip[0] == 172 && (ip[1] & 0xF0) == 16;
        const bool one92 = ip[0] == 192 && ip[1] == 168;
        if (ten || one72 || one92) kept.push_back(ip);
    }
    if (kept.empty()) return std::nullopt;
    if (hint && dotted_ipv4(*hint)) {
        in_addr h{};
        ::inet_pton(AF_INET, hint->c_str(), &h);
        // s_addr is in network order, so its bytes in memory follow the written order on any
        // machine.
        const auto* hb = reinterpret_cast<const std::uint8_t*>(&h.s_addr);
        for (const auto& ip : kept)
            if (ip[0] == hb[0] && ip[1] == hb[1] && ip[2] == hb[2]) return ip;
    }
    return kept.front();
}

std::optional<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>> ipv4_endpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(0, colon));
    const auto port_text = text.substr(colon + 1);
    // Five digits at most keep the sum at 99999 or less, so it can't overflow before the range
    // check below. Port 0 passes.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    in_addr a{};
    if (host.size() > 15 || ::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &a.s_addr, 4);
    return std::make_pair(ip, static_cast<std::uint16_t>(port));
}

}  // namespace quillmered::join
