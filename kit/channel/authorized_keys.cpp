#include "kit/channel/authorized_keys.h"

#include "kit/coding/base64.h"
#include "platform/bytes/byte_order.h"

#include <functional>
#include <vector>

namespace qm::channel::AuthorizedKeys {
namespace {

constexpr std::size_t maxLineBytes = 4096;

std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        const std::size_t end = line.find(' ', at);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        out.push_back(line.substr(at, stop - at));
        at = stop;
    }
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Decodes one UTF-8 scalar at `at`; a malformed byte counts as one unknown character, so a
// truncated sequence never swallows the line break after it.
char32_t nextScalar(std::string_view s, std::size_t& at) {
    const auto b = static_cast<unsigned char>(s[at]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    bool whole = extra >= 0 && at + std::size_t(extra) < s.size();
    for (int i = 1; whole && i <= extra; ++i) whole = isContinuation(s[at + std::size_t(i)]);
    if (!whole) {
        ++at;
        return 0xFFFD;
    }
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int i = 1; i <= extra; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + std::size_t(i)]) & 0x3F);
    at += std::size_t(extra) + 1;
    return c;
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Spaces, tabs and the other Unicode space separators, but not line breaks.
bool isTrimmable(char32_t c) {
    return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    // Forward over leading characters.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        if (!isTrimmable(nextScalar(s, next))) break;
        start = next;
    }
    s.remove_prefix(start);
    // Backward: find the last non-trimmable scalar.
    std::size_t end = 0;
    for (std::size_t at = 0; at < s.size();) {
        const char32_t c = nextScalar(s, at);
        if (!isTrimmable(c)) end = at;
    }
    return s.substr(0, end);
}

bool hasLineBreak(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        if (isLineBreak(nextScalar(s, at))) return true;
    }
    return false;
}

std::vector<std::string_view> splitLines(std::string_view contents) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at < contents.size();) {
        const std::size_t here = at;
        if (isLineBreak(nextScalar(contents, at))) {
            if (here > start) lines.push_back(contents.substr(start, here - start));
            start = at;
        }
    }
    if (start < contents.size()) lines.push_back(contents.substr(start));
    return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isKeyType(std::string_view token) {
    return startsWith(token, "ssh-") || startsWith(token, "ecdsa-") || startsWith(token, "sk-");
}

// Where a line's "type key" starts and ends. As sshd reads a line: a key type first, or else an
// options field that runs to the first blank outside double quotes (\" inside quotes is a quote),
// then the key type. A key type inside a quoted option is never taken for the key.
struct KeySpan {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string part;
};

std::optional<KeySpan> findKey(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at >= line.size() || line[at] == '#') return std::nullopt;
    auto tokenEnd = [&](std::size_t from) {
        std::size_t end = from;
        while (end < line.size() && line[end] != ' ') ++end;
        return end;
    };
    if (!isKeyType(line.substr(at, tokenEnd(at) - at))) {
        bool quoted = false;
        for (; at < line.size() && (quoted || !isBlank(line[at])); ++at) {
            if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == '"') {
                ++at;
            } else if (line[at] == '"') {
                quoted = !quoted;
            }
        }
        while (at < line.size() && isBlank(line[at])) ++at;
    }
    const std::size_t typeEnd = tokenEnd(at);
    const std::string_view type = line.substr(at, typeEnd - at);
    if (type.empty() || !isKeyType(type)) return std::nullopt;
    std::size_t keyStart = typeEnd;
    while (keyStart < line.size() && line[keyStart] == ' ') ++keyStart;
    if (keyStart >= line.size()) return std::nullopt;
    const std::size_t keyEnd = tokenEnd(keyStart);
    return KeySpan{at, keyEnd, std::string(type) + " " + std::string(line.substr(keyStart, keyEnd - keyStart))};
}

// A device's marker is the last field after the key itself, never a word inside the options.
bool hasMarkerShape(std::string_view line, const std::function<bool(std::string_view)>& matches) {
    const auto key = findKey(line);
    if (!key) return false;
    const auto after = tokens(line.substr(key->end));
    return !after.empty() && matches(after.back());
}

}  // namespace

const std::set<std::string>& allowedTypes() {
    static const std::set<std::string> types{"ssh-ed25519", "ecdsa-sha2-nistp256"};
    return types;
}

std::optional<std::string> keyPart(std::string_view line) {
    auto key = findKey(line);
    if (!key) return std::nullopt;
    return std::move(key->part);
}

std::optional<std::string> validated(std::string_view input) {
    const std::string_view line = trim(input);
    if (line.size() > maxLineBytes || hasLineBreak(line)) return std::nullopt;
    // The type, the key, and the rest after the space that follows the key.
    std::size_t at = line.find_first_not_of(' ');
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view type = line.substr(at, end - at);
    at = line.find_first_not_of(' ', end);
    if (at == std::string_view::npos) return std::nullopt;
    end = std::min(line.find(' ', at), line.size());
    const std::string_view key = line.substr(at, end - at);
    std::string_view rest;
    if (end < line.size()) {
        rest = line.substr(end + 1);
        // Runs of spaces count as one separator: the rest starts at its first token.
        const auto restStart = rest.find_first_not_of(' ');
        rest = restStart == std::string_view::npos ? std::string_view() : rest.substr(restStart);
    }

    if (!allowedTypes().contains(std::string(type))) return std::nullopt;
    const auto blob = coding::base64Decode(key);
    if (!blob || blob->size() < 4) return std::nullopt;
    const std::uint32_t length = qm::bytes::be32(blob->data());
    if (length < 1 || length > 63 || blob->size() < std::size_t(length) + 4) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(blob->data() + 4), length) != type) return std::nullopt;

    std::string result = std::string(type) + " " + std::string(key);
    std::string comment;
    for (char c : rest) {
        if (c >= 0x20 && c <= 0x7E) comment.push_back(c);
    }
    if (!comment.empty()) result += " " + comment;
    return result;
}

std::optional<std::string> adding(std::string_view line, std::string_view contents) {
    const auto valid = validated(line);
    if (!valid) return std::nullopt;
    const auto newKey = keyPart(*valid);
    for (const auto existing : splitLines(contents)) {
        if (keyPart(existing) == newKey) return std::nullopt;
    }
    std::string result(contents);
    if (!result.empty() && result.back() != '\n') result.push_back('\n');
    result += *valid;
    result.push_back('\n');
    return result;
}

std::optional<std::string> removing(std::string_view marker, std::string_view contents) {
    std::string result;
    bool removed = false;
    bool firstKept = true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = contents.find('\n', start);
        const std::string_view line = contents.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (isMarked(line, marker)) {
            removed = true;
        } else {
            if (!firstKept) result.push_back('\n');
            result += line;
            firstKept = false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!removed) return std::nullopt;
    return result;
}

bool isMarked(std::string_view line, std::string_view marker) {
    return hasMarkerShape(line, [&](std::string_view last) { return last == marker; });
}

bool isMarkedWithPrefix(std::string_view line, std::string_view markerPrefix) {
    return hasMarkerShape(line, [&](std::string_view last) { return startsWith(last, markerPrefix); });
}

bool sameKey(std::string_view a, std::string_view b) {
    const auto ka = keyPart(a);
    return ka && ka == keyPart(b);
}

std::optional<std::string> marking(std::string_view line, std::string_view marker) {
    const auto key = findKey(line);
    // Only a line whose type and key are one space apart keeps its form when re-marked.
    if (!key || line.substr(key->start, key->end - key->start) != key->part) return std::nullopt;
    return std::string(line.substr(0, key->end)) + " " + std::string(marker);
}

}  // namespace qm::channel::AuthorizedKeys
