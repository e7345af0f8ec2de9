/*
 * Builds the names table from the peers and swaps it into the text of a hosts file. table turns
 * each readable key into an address and each name into a unique host; rewrite takes out the old
 * block and puts the new one where the first old one stood, or at the end. Only lines that
 * is_entry accepts are dropped as old entries, so what a user added inside the block survives. The
 * line format that rewrite writes and the one is_entry accepts must therefore change together.
 */
#include <algorithm>
#include <optional>

#include "daemon/hosts/hosts.h"
#include "core/json/utf8.h"

namespace quillmere_net::hosts {
namespace {

using json::valid_utf8;

std::optional<std::array<std::uint8_t, 32>> unhex32(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view t) {
    std::array<std::uint8_t, 4> out{};
    for (int part = 0; part < 4; ++part) {
        // The first three parts must end at a dot and the last takes all that remains, so in
        // 10.77.1.2.3 the last part is 2.3 and its dot is refused.
        std::size_t end = part < 3 ? t.find('.') : t.size();
        if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
        std::string_view digits = t.substr(0, end);
        if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
        unsigned v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return std::nullopt;
        out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(v);
        t = part < 3 ? t.substr(end + 1) : std::string_view{};
    }
    return out;
}

// A line this block wrote for one peer: "10.77.x.y <name>.quillmere" and nothing else.
bool is_entry(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !space(line[j])) ++j;
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j;
    }
    if (fields.size() != 2) return false;
    auto ip = parse_ipv4(fields[0]);
    if (!ip || (*ip)[0] != 10 || (*ip)[1] != 77) return false;
    return fields[1].size() >= 10 && fields[1].ends_with(".quillmere");
}

std::string to_text(const std::array<std::uint8_t, 4>& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

}  // namespace

Table table(const std::vector<Peer>& peers) {
    Table out;
    auto taken = [&out](const std::string& host) {
        return std::any_of(out.begin(), out.end(), [&](const Entry& e) { return e.host == host; });
    };
    for (const Peer& peer : peers) {
        auto key = unhex32(peer.public_key);
        if (!key) continue;
        const std::string base = dns_label(peer.name);
        std::string label = base;
        // Two peers named alike become base and base-2, then base-3; taken looks at the entries so
        // far, so peer order decides who keeps the plain name.
        for (unsigned n = 2; taken(label + ".quillmere"); ++n) label = base + "-" + std::to_string(n);
        // The last byte stays between 1 and 254: 253 gives 254, 254 gives 1 and 255 gives 2. A key
        // beginning 0aff thus gets 10.77.10.2.
        out.push_back(Entry{label + ".quillmere",
                            {10, 77, (*key)[0], static_cast<std::uint8_t>((*key)[1] % 254 + 1)}});
    }
    return out;
}

std::string rewrite(std::string_view text, const Table& table) {
    // One CRLF anywhere makes the new block use CRLF; lines that are kept aren't converted.
    const std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

    // Each line keeps its own ending; `bare` is the line without its LF and one CR before it.
    struct Line {
        std::string_view whole, bare;
    };
    std::vector<Line> lines;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = lf == std::string_view::npos ? text : text.substr(0, lf + 1);
        text.remove_prefix(line.size());
        std::string_view bare = line;
        if (bare.ends_with('\n')) bare.remove_suffix(1);
        if (bare.ends_with('\r')) bare.remove_suffix(1);
        lines.push_back({line, bare});
    }
    // Matching only the start of the marker also finds a block whose note in brackets is worded
    // differently.
    auto is_begin = [](std::string_view bare) { return bare.starts_with("# Quillmere names: begin"); };
    // closed[i]: an end marker follows line i before any further begin marker. A line we didn't
    // write inside such a block is someone's own line: it stays in its place and the block goes on,
    // so our stale lines and the end marker after it still go. Without an end marker ahead, the
    // marker was lost and the block ends at that line, keeping it and everything after it.
    std::vector<bool> closed(lines.size() + 1, false);
    // Runs backwards because a line's value can come from the line after it; the extra element
    // stays false, for no end marker follows the last line.
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].bare == end_marker) closed[i] = true;
        else if (is_begin(lines[i].bare)) closed[i] = false;
        else closed[i] = closed[i + 1];
    }

    std::string kept;
    std::optional<std::size_t> insert_at;
    bool in_block = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto [line, bare] = lines[i];
        if (is_begin(bare)) {
            // Only the first begin marker sets the place; the offset stays right because kept
            // grows only at its end until the new block goes in.
            if (!insert_at) insert_at = kept.size();
            in_block = true;
            continue;
        }
        if (in_block) {
            if (bare == end_marker) {
                in_block = false;
                continue;
            }
            if (valid_utf8(bare) && is_entry(bare)) continue;
            // With begin, an old entry, a user's line, another old entry and end, just the user's
            // line is kept, and it lands after the new block.
            if (!closed[i]) in_block = false;
        }
        kept.append(line);
    }
    if (table.empty()) return kept;

    std::string block;
    block.append(begin_marker).append(eol);
    for (const Entry& e : table) block.append(to_text(e.ip)).append("\t").append(e.host).append(eol);
    block.append(end_marker).append(eol);

    if (insert_at) {
        kept.insert(*insert_at, block);
        return kept;
    }
    // A last line without an ending would otherwise run into the begin marker.
    if (!kept.empty() && kept.back() != '\n') kept.append(eol);
    return kept + block;
}

}  // namespace quillmere_net::hosts
