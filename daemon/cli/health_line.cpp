#include "daemon/cli/health_line.h"

#include <vector>

namespace quillmered::cli {
namespace {

// Decodes UTF-8 leniently: a byte that starts no valid sequence stands for itself as U+FFFD.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string encode(const std::vector<char32_t>& cps) {
    std::string out;
    for (char32_t cp : cps) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool invisible(char32_t c) {
    if (c < 32 || (c >= 127 && c <= 159)) return true;
    switch (c) {
        case 0xAD: case 0x61C: case 0x115F: case 0x1160: case 0x17B4: case 0x17B5: case 0x3164: case 0xFEFF:
        case 0xFFA0:
            return true;
        default:
            break;
    }
    auto in = [c](char32_t a, char32_t b) { return c >= a && c <= b; };
    return in(0x180B, 0x180F) || in(0x200B, 0x200F) || in(0x202A, 0x202E) || in(0x2060, 0x206F) ||
           in(0xFE00, 0xFE0F) || in(0xFFF0, 0xFFFB) || in(0xE0000, 0xE0FFF);
}

bool white(char32_t c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void trim_end(std::vector<char32_t>& v) {
    while (!v.empty() && white(v.back())) v.pop_back();
}

}  // namespace

std::string shown_name(std::string_view name) {
    std::vector<char32_t> kept;
    for (char32_t c : decode(name))
        if (!invisible(c)) kept.push_back(c);
    trim_end(kept);
    std::size_t start = 0;
    while (start < kept.size() && white(kept[start])) ++start;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(start));
    if (kept.empty()) return "A device";
    if (kept.size() <= 40) return encode(kept);
    kept.resize(40);
    trim_end(kept);
    return encode(kept) + "\u2026";
}

HealthLine health_line(const quillmere_net::daemon::PeerStatus& entry,
                       const quillmere_net::daemon::DaemonConfig& config) {
    HealthLine line;
    if (!entry.health) {
        line.connection = entry.path == "relay" ? "Through a relay" : entry.path == "direct" ? "Direct" : "Not connected";
        return line;
    }
    const auto& h = *entry.health;
    if (h.route == "service") {
        line.connection = "Through Quillmere's relay";
    } else if (h.route == "direct") {
        line.connection = "Direct";
    } else if (h.route == "device") {
        std::string who = "another of your devices";
        for (const auto& p : config.peers)
            if (p.public_key == h.through) {
                who = shown_name(p.name);
                break;
            }
        line.connection = "Through " + who;
    } else {
        line.connection = "Not connected";
    }
    if (!h.hint) return line;
    const std::string& w = *h.hint;
    const bool relayed = h.route == "device" || h.route == "service";
    const std::string router = "A router changes the port for every connection, so they can't connect directly.";
    if (w == "trying") line.hint = "Looking for a way to reach it.";
    else if (w == "allow-relay")
        line.hint = "If it's on, allowing Quillmere's relay would let your devices find each other when they can't connect directly.";
    else if (w == "away-off")
        line.hint = "\"Reach this Mac away from home\" is off, so your devices can't find this Mac from other networks.";
    else if (w == "not-there")
        line.hint = "It doesn't answer directly or through Quillmere's relay: it may be off or asleep, or not use the relay.";
    else if (w == "no-address") line.hint = "No address is known for it: it may be off or asleep.";
    else if (w == "no-answer")
        line.hint = relayed ? "Its addresses don't answer directly: a firewall on its network may block Quillmere."
                            : "Its addresses don't answer: it may be off or asleep, or a firewall on its network blocks Quillmere.";
    else if (w == "router-here")
        line.hint = router + " Turning on UPnP or NAT-PMP on this network's router would let them.";
    else if (w == "router-there")
        line.hint = router + " Turning on UPnP or NAT-PMP on its network's router would let them.";
    else if (w == "ports") line.hint = router;
    return line;
}

}  // namespace quillmered::cli
