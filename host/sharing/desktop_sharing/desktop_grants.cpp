// The stored forms are read with nlohmann's parser: anything that is not exactly the expected
// shape is refused as a whole, so a damaged value never gives half the computers.
#include "host/sharing/desktop_sharing/desktop_grants.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace qm::host::desktop {

using nlohmann::json;

namespace {

// The default error handler of dump() throws on invalid UTF-8. The indent of -1 keeps the text on
// one line.
std::string dumpLenient(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string encodeGrants(const Grants& grants) {
    // Starting from an object makes an empty map encode as {}, which decodeGrants() accepts; a
    // default json value would be written as null and refused.
    json out = json::object();
    for (const auto& [peer, grant] : grants) {
        json displays = json::array();
        for (const auto id : grant.displays) displays.push_back(id);
        out[peer] = json{{"name", grant.name}, {"peer", grant.peer}, {"control", grant.control}, {"displays", displays}};
    }
    return dumpLenient(out);
}

std::optional<Grants> decodeGrants(std::string_view text) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    const json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    Grants grants;
    for (const auto& [key, value] : parsed.items()) {
        if (!value.is_object()) return std::nullopt;
        const auto name = value.find("name"), peer = value.find("peer"), control = value.find("control"),
                   displays = value.find("displays");
        // Each presence test stands before its type test, so a missing key's end iterator is not
        // dereferenced.
        if (name == value.end() || !name->is_string() || peer == value.end() || !peer->is_string() ||
            control == value.end() || !control->is_boolean() || displays == value.end() || !displays->is_array())
            return std::nullopt;
        Grant grant{name->get<std::string>(), peer->get<std::string>(), control->get<bool>(), {}};
        for (const auto& id : *displays) {
            // The range is checked before the narrowing cast: 4294967295 is accepted, while
            // 4294967296, which would wrap to 0, is refused, as are -1 and 1.0.
            if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
                return std::nullopt;
            // The set drops repeats, so [1, 1] gives one display.
            grant.displays.insert(std::uint32_t(id.get<std::uint64_t>()));
        }
        grants[key] = std::move(grant);
    }
    return grants;
}

std::string encodeLinkedKeys(const LinkedKeys& keys) { return dumpLenient(json(keys)); }

std::optional<LinkedKeys> decodeLinkedKeys(std::string_view text) {
    const json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    LinkedKeys keys;
    for (const auto& [key, value] : parsed.items()) {
        if (!value.is_string()) return std::nullopt;
        keys[key] = value.get<std::string>();
    }
    return keys;
}

bool isOfferToken(std::string_view token) {
    // 64 digits is the length of 32 bytes written in hexadecimal, the form in which this model
    // makes its own tokens.
    if (token.size() != 64) return false;
    for (const char c : token) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace qm::host::desktop
