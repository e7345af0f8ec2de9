#include <nlohmann/json.hpp>

#include "kit/files/saved_mac.h"

namespace qm::files {

namespace {

using Json = nlohmann::json;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte ranges of the elements of a top-level JSON array, in text already known to be valid
// JSON; each range is the element exactly as written, without the blanks around it.
std::vector<std::pair<std::size_t, std::size_t>> elementRanges(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size() || text[i] != '[') return out;
    ++i;
    int depth = 0;
    std::size_t start = std::string_view::npos, last = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (start == std::string_view::npos) start = i;
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            last = i + 1;
            continue;
        }
        if (isSpace(c)) continue;
        if (depth == 0 && (c == ',' || c == ']')) {
            if (start != std::string_view::npos) out.emplace_back(start, last);
            start = std::string_view::npos;
            if (c == ']') break;
            continue;
        }
        if (start == std::string_view::npos) start = i;
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        last = i + 1;
    }
    return out;
}

}  // namespace

StoredMacs StoredMacs::read(coding::ByteView data) {
    StoredMacs out;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_array()) {
        const auto ranges = elementRanges(text);
        if (ranges.size() != parsed.size()) return out;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            // A bare number, text or literal cannot stand alone as a stored record: skipped.
            if (!parsed[i].is_object() && !parsed[i].is_array()) continue;
            const coding::ByteView element = data.subspan(ranges[i].first, ranges[i].second - ranges[i].first);
            if (auto mac = coding::decode<SavedMac>(element)) out.macs.push_back(std::move(*mac));
            else out.unreadable.emplace_back(element.begin(), element.end());
        }
        return out;
    }
    if (auto all = coding::decode<std::vector<SavedMac>>(data)) out.macs = std::move(*all);
    return out;
}

std::optional<coding::Bytes> StoredMacs::encoded(const std::vector<SavedMac>& records) const {
    auto written = coding::encode(records);
    if (!written || written->size() < 2) return std::nullopt;
    coding::Bytes out(written->begin(), written->end() - 1);  // without the closing bracket
    bool empty = records.empty();
    for (const auto& entry : unreadable) {
        // Kept byte for byte, as long as it still is JSON.
        if (!Json::accept(entry.begin(), entry.end())) continue;
        if (!empty) out.push_back(',');
        out.insert(out.end(), entry.begin(), entry.end());
        empty = false;
    }
    out.push_back(']');
    return out;
}

}  // namespace qm::files
