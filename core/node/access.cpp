/*
 * Reads port rules, checks raw IPv4 and IPv6 packets against them, and remembers outbound flows so
 * that replies can be told from new traffic. Once there are rules, allowed() applies the same
 * header checks as flow_of(), and both turn down packets that are not TCP or UDP. Flows stores
 * each outbound flow as seen from the remote side; is_reply() takes the remote end from the
 * packet's source instead and so arrives at the same key. An entry counts for 300 seconds after
 * its last use.
 */
#include "core/node/access.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace quillmere_net::node {

namespace {

constexpr auto flow_lifetime = std::chrono::seconds(300);

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<std::uint16_t> port_of(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so v cannot overflow however long the text is. Leading zeros
        // pass: "0080" gives 80.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace

// Takes "tcp:22" or "udp:8000-8100", the word in either case. A range includes both ends and is
// refused if it ends below its start. White space is removed around the whole text only, so "tcp:
// 22" fails in port_of().
std::optional<PortRule> PortRule::parse(std::string_view text) {
    text = trim(text);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string word(text.substr(0, colon));
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    PortRule rule;
    if (word == "tcp") rule.protocol = Protocol::tcp;
    else if (word == "udp") rule.protocol = Protocol::udp;
    else if (word == "any") rule.protocol = Protocol::any;
    else return std::nullopt;
    std::string_view ports = text.substr(colon + 1);
    auto dash = ports.find('-');
    if (dash == std::string_view::npos) {
        auto p = port_of(ports);
        if (!p) return std::nullopt;
        rule.first = rule.last = *p;
        return rule;
    }
    auto a = port_of(ports.substr(0, dash));
    auto b = port_of(ports.substr(dash + 1));
    if (!a || !b || *b < *a) return std::nullopt;
    rule.first = *a;
    rule.last = *b;
    return rule;
}

bool allowed(std::span<const PortRule> rules, std::span<const std::uint8_t> p) {
    // No rules means no restriction; a single rule turns this into a list of what may pass.
    if (rules.empty()) return true;
    if (p.empty()) return false;
    std::size_t header = 0;
    std::uint8_t protocol = 0;
    int version = p[0] >> 4;
    if (version == 4) {
        if (p.size() < 20) return false;
        header = std::size_t(p[0] & 0x0f) * 4;
        if (header < 20 || header > p.size()) return false;
        // A non-zero fragment offset marks a later fragment, which has no port numbers; its bytes
        // must not be read as ports.
        if ((p[6] & 0x1f) != 0 || p[7] != 0) return false;
        protocol = p[9];
    } else if (version == 6) {
        if (p.size() < 40) return false;
        protocol = p[6];
        // Ports are looked for right after the fixed header. A packet with extension headers names
        // the first of them in byte 6 and so fails the protocol check below.
        header = 40;
    } else {
        return false;
    }
    if (protocol != 6 && protocol != 17) return false;
    if (p.size() < header + 4) return false;
    // Destination port, high byte first: 01 BB gives 1 * 256 + 187 = 443.
    std::uint16_t port = static_cast<std::uint16_t>((p[header + 2] << 8) | p[header + 3]);
    for (const auto& r : rules) {
        bool proto_ok = r.protocol == PortRule::Protocol::any ||
                        (protocol == 6 && r.protocol == PortRule::Protocol::tcp) ||
                        (protocol == 17 && r.protocol == PortRule::Protocol::udp);
        if (proto_ok && r.first <= port && port <= r.last) return true;
    }
    return false;
}

std::optional<Flow> flow_of(std::span<const std::uint8_t> p) {
    if (p.empty()) return std::nullopt;
    Flow f;
    std::size_t header = 0;
    int version = p[0] >> 4;
    if (version == 4) {
        if (p.size() < 20) return std::nullopt;
        header = std::size_t(p[0] & 0x0f) * 4;
        if (header < 20 || header > p.size()) return std::nullopt;
        if ((p[6] & 0x1f) != 0 || p[7] != 0) return std::nullopt;
        f.protocol = p[9];
        std::memcpy(f.source.data(), p.data() + 12, 4);
        std::memcpy(f.destination.data(), p.data() + 16, 4);
    } else if (version == 6) {
        if (p.size() < 40) return std::nullopt;
        header = 40;
        f.v6 = true;
        f.protocol = p[6];
        std::memcpy(f.source.data(), p.data() + 8, 16);
        std::memcpy(f.destination.data(), p.data() + 24, 16);
    } else {
        return std::nullopt;
    }
    if (f.protocol != 6 && f.protocol != 17) return std::nullopt;
    if (p.size() < header + 4) return std::nullopt;
    f.source_port = static_cast<std::uint16_t>((p[header] << 8) | p[header + 1]);
    f.destination_port = static_cast<std::uint16_t>((p[header + 2] << 8) | p[header + 3]);
    return f;
}

std::size_t Flows::Hash::operator()(const Key& k) const {
    std::size_t h = k.v6;
    for (auto b : k.remote) h = h * 131 + b;
    return h * 1000003 + (std::size_t(k.protocol) << 32) + (std::size_t(k.remote_port) << 16) +
           k.local_port;
}

void Flows::outbound(std::span<const std::uint8_t> packet, Instant now) {
    auto f = flow_of(packet);
    if (!f) return;
    Key k{f->v6, f->destination, f->protocol, f->destination_port, f->source_port};
    // When the table is full, a new flow gets in only if removing expired ones makes room; a flow
    // already in the table is still renewed.
    if (table_.size() > capacity - 1 && !table_.count(k)) {
        std::erase_if(table_, [&](const auto& e) { return now - e.second >= flow_lifetime; });
        if (table_.size() > capacity - 1) return;
    }
    table_[k] = now;
}

bool Flows::is_reply(std::span<const std::uint8_t> p, Instant now) {
    if (!p.empty()) {
        int version = p[0] >> 4;
        if (version == 4 && p.size() >= 20) {
            std::size_t header = std::size_t(p[0] & 0x0f) * 4;
            // ICMP has no ports, so the type alone decides, without the table: echo reply,
            // destination unreachable and time exceeded count as replies.
            if (p[9] == 1 && header >= 20 && p.size() > header) {
                std::uint8_t type = p[header];
                return type == 0 || type == 3 || type == 11;
            }
        } else if (version == 6 && p.size() > 40 && p[6] == 58) {
            std::uint8_t type = p[40];
            return type == 129 || (type >= 1 && type <= 4);
        }
    }
    auto f = flow_of(p);
    if (!f) return false;
    Key k{f->v6, f->source, f->protocol, f->source_port, f->destination_port};
    auto it = table_.find(k);
    if (it == table_.end() || now - it->second >= flow_lifetime) return false;
    // A reply renews the entry, so a flow stays known while packets pass in either direction less
    // than 300 seconds apart.
    it->second = now;
    return true;
}

}  // namespace quillmere_net::node
