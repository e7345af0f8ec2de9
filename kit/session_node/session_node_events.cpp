// The core's event texts as the node reads them, apart from the node itself: reading them needs
// none of the core.
#include "kit/coding/hex_digit.h"
#include "kit/session_node/session_node.h"

#include <nlohmann/json.hpp>

namespace qm::mesh {
namespace {

// Pairs of hexadecimal digits as bytes; empty for text that is not (an odd length included).
std::vector<std::uint8_t> eventPeerBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    if (text.size() % 2 != 0) return bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = coding::hexDigitValue(text[i]), low = coding::hexDigitValue(text[i + 1]);
        // One bad digit discards the bytes read so far, so a caller never sees part of a key.
        if (high < 0 || low < 0) return {};
        // "1f" gives 1 * 16 + 15 = 31.
        bytes.push_back(std::uint8_t(high * 16 + low));
    }
    return bytes;
}

}  // namespace

// Runs inside the core's C callback, so parsing is told not to throw and each field's type is
// tested before it is read. A wrong type of an optional field leaves its default and the event is
// still delivered.
std::optional<SessionNode::Event> SessionNode::parseEvent(std::string_view json) {
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    const auto type = parsed.find("type");
    if (type == parsed.end() || !type->is_string()) return std::nullopt;
    const auto text = [&](const char* name, std::string fallback) -> std::string {
        const auto it = parsed.find(name);
        return it != parsed.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    Event event;
    // Read before the type is known; the branches for types that carry no peer clear it again.
    // Text that is not valid hexadecimal leaves it empty without rejecting the event.
    if (const auto peer = parsed.find("peer"); peer != parsed.end() && peer->is_string())
        event.peer = eventPeerBytes(peer->get_ref<const std::string&>());
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "local_candidates") {
        event.kind = Event::Kind::localCandidatesChanged;
        event.peer.clear();
    } else if (kind == "need_candidates") {
        event.kind = Event::Kind::needCandidates;
    } else if (kind == "path") {
        event.kind = Event::Kind::path;
        event.text = text("path", "none");
        if (const auto addr = parsed.find("addr"); addr != parsed.end() && addr->is_string())
            event.address = addr->get<std::string>();
        // Accepts whole and fractional numbers alike; absent stays distinct from a measured zero.
        if (const auto rtt = parsed.find("rtt_ms"); rtt != parsed.end() && rtt->is_number())
            event.rttMillis = rtt->get<double>();
    } else if (kind == "unreachable") {
        event.kind = Event::Kind::unreachable;
        event.text = text("reason", "");
    } else if (kind == "nat") {
        event.kind = Event::Kind::nat;
        event.text = text("kind", "");
        event.peer.clear();
    } else if (kind == "incoming") {
        event.kind = Event::Kind::incoming;
        event.peer.clear();
        if (const auto port = parsed.find("port"); port != parsed.end() && port->is_number_integer()) {
            const auto value = port->get<std::int64_t>();
            // The range is tested before narrowing: 70000 leaves the port at 0, where a bare cast
            // would give 4464.
            if (value >= 0 && value <= 65535) event.port = std::uint16_t(value);
        }
    } else {
        return std::nullopt;
    }
    return event;
}

}  // namespace qm::mesh
