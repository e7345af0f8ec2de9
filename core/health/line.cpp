/*
 * Turns a device entry into the words shown to people: a name, a route text and a hint text.
 * shown_name decodes the UTF-8 name to code points, drops invisible ones, trims and shortens, then
 * encodes again. line uses it for the entry and for a relaying device, and maps the route and hint
 * words of Health to sentences.
 */
#include "core/health/line.h"

#include <vector>

namespace quillmere_net::health {

namespace {

// Never fails: a byte that starts no valid sequence becomes U+FFFD. For E2 82 AC the lead byte
// gives length 3 and c = 2, the next byte makes 0x82, the last 0x20AC, the euro sign.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto n = static_cast<unsigned char>(s[i + k]);
            if ((n >> 6) != 2) ok = false;
            else c = (c << 6) | (n & 0x3f);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8 either.
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the least value 0x80 for two bytes, so it is refused. When len
        // is 0, ok is already false and the table isn't read.
        if (ok && (c < least[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            // Skips one byte only, so a valid character right after a broken lead byte is still
            // found.
            i += 1;
            continue;
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

// Expects code points that decode produced; it doesn't check for surrogates or values beyond
// U+10FFFF itself.
std::string encode(const std::vector<char32_t>& v) {
    std::string out;
    for (char32_t c : v) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

// Characters that show nothing or change how the text around them is shown.
bool invisible(char32_t c) {
    // Tab and newline fall here too, so they vanish instead of becoming a space: "a", tab, "b" is
    // shown as "ab".
    if (c < 32 || (c >= 127 && c <= 159)) return true;
    switch (c) {
        case 0xAD: case 0x61C: case 0x115F: case 0x1160: case 0x17B4: case 0x17B5: case 0x3164:
        case 0xFEFF: case 0xFFA0:
            return true;
        default:
            break;
    }
    auto in = [c](char32_t a, char32_t b) { return c >= a && c <= b; };
    return in(0x180B, 0x180F) || in(0x200B, 0x200F) || in(0x202A, 0x202E) || in(0x2060, 0x206F) ||
           in(0xFE00, 0xFE0F) || in(0xFFF0, 0xFFFB) || in(0xE0000, 0xE0FFF);
}

// Unicode White_Space.
bool white(char32_t c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

void trim_end(std::vector<char32_t>& v) {
    while (!v.empty() && white(v.back())) v.pop_back();
}

// Counted in code points, not bytes, so cutting a name never splits a UTF-8 sequence.
constexpr std::size_t longest_name = 40;

// The relayed flag changes only the no_answer text: a device reached through a relay is evidently
// on, so that wording doesn't suggest it is off or asleep.
std::string_view hint_text(Hint hint, bool relayed) {
    switch (hint) {
        case Hint::trying: return "Looking for a way to reach it.";
        case Hint::allow_relay:
            return "If it's on, allowing Quillmere's relay would let your devices find each other when they "
                   "can't connect directly.";
        case Hint::away_off:
            return "\"Reach this computer away from home\" is off, so your devices can't find this computer from other "
                   "networks.";
        case Hint::not_there:
            return "It doesn't answer directly or through Quillmere's relay: it may be off or asleep, or not "
                   "use the relay.";
        case Hint::no_address: return "No address is known for it: it may be off or asleep.";
        case Hint::no_answer:
            return relayed ? "Its addresses don't answer directly: a firewall on its network may block Quillmere."
                           : "Its addresses don't answer: it may be off or asleep, or a firewall on its network "
                             "blocks Quillmere.";
        case Hint::router_here:
            return "A router changes the port for every connection, so they can't connect directly. Turning on "
                   "UPnP or NAT-PMP on this network's router would let them.";
        case Hint::router_there:
            return "A router changes the port for every connection, so they can't connect directly. Turning on "
                   "UPnP or NAT-PMP on its network's router would let them.";
        case Hint::ports: return "A router changes the port for every connection, so they can't connect directly.";
    }
    return {};
}

}  // namespace

std::string shown_name(std::string_view name) {
    std::vector<char32_t> kept;
    for (char32_t c : decode(name))
        if (!invisible(c)) kept.push_back(c);
    // Runs after the filter, since an invisible character at the end would otherwise shield the
    // spaces before it. A name of white space alone becomes empty here and ends up as "A device".
    trim_end(kept);
    std::size_t start = 0;
    while (start < kept.size() && white(kept[start])) ++start;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(start));
    if (kept.empty()) return "A device";
    if (kept.size() <= longest_name) return encode(kept);
    // A name of 41 code points keeps its first 40 and gains an ellipsis. The second trim keeps a
    // space at the cut from standing before it.
    kept.resize(longest_name);
    trim_end(kept);
    return encode(kept) + "\u2026";
}

Line line(const EntryFacts& entry, std::span<const KnownDevice> devices) {
    Line out;
    out.name = shown_name(entry.name);
    if (entry.health == nullptr) {
        // Without a Health only the path word is known; words other than "relay" and "direct" read
        // as not connected, and no hint is given.
        out.route_text = entry.path == "relay" ? "Through a relay" : entry.path == "direct" ? "Direct" : "Not connected";
        return out;
    }
    const Health& h = *entry.health;
    if (h.route == "service") {
        out.route_text = "Through Quillmere's relay";
    } else if (h.route == "direct") {
        out.route_text = "Direct";
    } else if (h.route == "device") {
        // Kept when no known device has the relaying key. The comparison is on text, so public_key
        // must be written as of writes through, in lower-case hex.
        std::string who = "another of your devices";
        for (const auto& d : devices)
            if (d.public_key == h.through) {
                who = shown_name(d.name);
                break;
            }
        out.route_text = "Through " + who;
    } else {
        // Covers "none" and also any route word not handled above.
        out.route_text = "Not connected";
    }
    // A hint word that parse_hint doesn't know is passed over, leaving hint_text as it was.
    if (h.hint)
        if (auto hint = parse_hint(*h.hint))
            out.hint_text = std::string(hint_text(*hint, h.route == "device" || h.route == "service"));
    return out;
}

}  // namespace quillmere_net::health
