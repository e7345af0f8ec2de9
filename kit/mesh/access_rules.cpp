/*
 * Converts port rules between what a user types, a normal form and a display line. parse() cuts
 * the text into pieces and passes each through normalize(), whose single spelling per rule makes
 * repeats comparable as plain strings. summary() takes such normalized rules and groups their
 * ports by protocol. No state is kept between calls.
 */
#include "kit/mesh/access_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace qm::mesh {
namespace {

// Testing the limit after each digit keeps the value small however long the text is. Zero and
// leading zeros are accepted, so "0022" gives 22.
std::optional<std::uint32_t> port(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::string> MeshAccessRules::normalize(std::string_view rule) {
    while (!rule.empty() && (rule.front() == ' ' || rule.front() == '\t')) rule.remove_prefix(1);
    while (!rule.empty() && (rule.back() == ' ' || rule.back() == '\t')) rule.remove_suffix(1);
    std::string text(rule);
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text.find(':') == std::string::npos) text = "tcp:" + text;

    // At most two parts: whatever follows a second ":" stays in the second part.
    std::vector<std::string_view> parts;
    {
        const std::string_view all(text);
        const auto colon = all.find(':');
        for (auto part : {all.substr(0, colon), all.substr(colon + 1)})
            if (!part.empty()) parts.push_back(part);
    }
    // An empty side was left out above, so ":22" and "tcp:" fail here. "tcp:22:80" passes but
    // fails in port(), which refuses the colon in "22:80".
    if (parts.size() != 2) return std::nullopt;
    const std::string_view protocol = parts[0];
    if (protocol != "tcp" && protocol != "udp" && protocol != "any") return std::nullopt;

    const std::string_view ports = parts[1];
    const auto dash = ports.find('-');
    const auto low = port(ports.substr(0, dash));
    // A single port is a range with equal ends, so "22-22" comes out as "tcp:22". "-22", "22-" and
    // a reversed range are refused.
    const auto high = dash == std::string_view::npos ? low : port(ports.substr(dash + 1));
    if (!low || !high || *high < *low) return std::nullopt;

    std::string out(protocol);
    out += ":" + std::to_string(*low);
    if (*high != *low) out += "-" + std::to_string(*high);
    return out;
}

std::optional<std::vector<std::string>> MeshAccessRules::parse(std::string_view text) {
    std::vector<std::string> rules;
    std::size_t start = 0;
    // Runs one step past the end so that the end closes the last piece. In "22, udp:53" the comma
    // yields "22", the space an empty piece that is skipped, and i = 10 yields "udp:53".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\n') continue;
        const auto token = text.substr(start, i - start);
        start = i + 1;
        if (token.empty()) continue;
        auto rule = normalize(token);
        // One bad piece refuses the whole line. Callers must tell this from an empty list, which
        // stands for everything. As spaces split, "5900 - 5910" fails on its lone "-".
        if (!rule) return std::nullopt;
        if (std::find(rules.begin(), rules.end(), *rule) == rules.end()) rules.push_back(std::move(*rule));
    }
    return rules;
}

std::string MeshAccessRules::summary(const std::vector<std::string>& rules) {
    if (rules.empty()) return "Everything";
    // A vector rather than a map, so that protocols appear in the order they first occur in the
    // rules.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& rule : rules) {
        const auto colon = std::string_view(rule).find(':');
        std::vector<std::string_view> parts;
        if (colon == std::string_view::npos) {
            if (!rule.empty()) parts.push_back(rule);
        } else {
            for (auto part : {std::string_view(rule).substr(0, colon), std::string_view(rule).substr(colon + 1)})
                if (!part.empty()) parts.push_back(part);
        }
        // A rule without a protocol, such as a bare "22", is left out of the line.
        if (parts.size() != 2) continue;
        std::string label;
        if (parts[0] == "any") {
            label = "TCP+UDP";
        } else {
            for (char c : parts[0]) label += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        std::string ports;
        for (char c : parts[1]) {
            if (c == '-') ports += "\u2013";
            else ports += c;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == label; });
        if (group == groups.end()) {
            groups.push_back({label, {}});
            // push_back may have moved the elements, so the iterator is taken again.
            group = groups.end() - 1;
        }
        group->second.push_back(std::move(ports));
    }
    std::string line;
    for (const auto& [label, ports] : groups) {
        if (!line.empty()) line += " \u00b7 ";
        line += label + " ";
        for (std::size_t i = 0; i < ports.size(); ++i) line += (i ? ", " : "") + ports[i];
    }
    return line;
}

}  // namespace qm::mesh
