/*
 * Maintains two bounded lists, newest first, and moves them to and from the settings. merge is
 * where introductions enter: it filters keys and endpoints, puts the accepted entries in front and
 * trims the old ones off the back. Its result tells the caller whether the lists differ from
 * before; merge itself stores nothing, so save is a separate step. load and save wrap decode and
 * encode, and decode accepts a text as a whole or not at all.
 */
#include "kit/mesh/relay_directory.h"

#include "kit/coding/base64.h"
#include "platform/settings/settings_store.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace qm::mesh {
namespace {

using nlohmann::json;

bool usableIPv4(const std::array<std::uint8_t, 4>& a) {
    if (a[0] == 0 || a[0] == 127) return false;             // unspecified, loopback
    if (a[0] == 169 && a[1] == 254) return false;            // link-local
    if (a[0] >= 224) return false;                           // multicast and reserved
    if (a[0] == 10 && a[1] == 77) return false;              // the private network's own addresses
    return true;
}

bool usableIPv6(const std::array<std::uint8_t, 16>& a) {
    static constexpr std::array<std::uint8_t, 10> zeros{};
    if (std::equal(zeros.begin(), zeros.end(), a.begin())) {
        // ::, ::1, and IPv4 addresses written as IPv6 (mapped or compatible) judged as IPv4.
        if (a[10] == 0xff && a[11] == 0xff) return usableIPv4({a[12], a[13], a[14], a[15]});
        if (a[10] == 0 && a[11] == 0) return false;
    }
    if (a[0] == 0xff) return false;                          // multicast
    // The mask compares only the top two bits of the second byte, so fe80 through febf all match.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false; // link-local
    if (std::equal(overlayIPv6Prefix.begin(), overlayIPv6Prefix.end(), a.begin())) return false;
    return true;
}

}  // namespace

bool RelayDirectory::validEndpoint(std::string_view text) {
    if (text.size() > 64) return false;
    // The last colon is the separator because IPv6 addresses contain colons themselves:
    // "2001:db8::1:443" splits into 2001:db8::1 and port 443.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    auto port = text.substr(colon + 1);
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    long number = 0;
    for (const char c : port) {
        number = number * 10 + (c - '0');
        // Checking after each digit keeps the number from overflowing: a port of twenty nines
        // already stops at 99999.
        if (number > 65535) return false;
    }
    if (number < 1) return false;
    auto host = text.substr(0, colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    // inet_pton needs a NUL-terminated string, which a view into the text does not provide.
    const std::string address(host);
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, address.c_str(), v4.data()) == 1) return usableIPv4(v4);
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) return usableIPv6(v6);
    return false;
}

bool RelayDirectory::merge(const RelayIntroductions& intro, std::span<const std::uint8_t> own, bool acceptRelayFor) {
    const auto isOwn = [&](const std::vector<std::uint8_t>& key) {
        return std::equal(key.begin(), key.end(), own.begin(), own.end());
    };
    const auto oldRelays = relays;
    const auto oldRelayFor = relayFor;
    // Walking backwards while inserting at the front keeps the sender's order: introductions A, B
    // merged into B, C put B first, then A before it, giving A, B, C.
    for (auto it = intro.relays.rbegin(); it != intro.relays.rend(); ++it) {
        if (it->identityKey.size() != 32 || isOwn(it->identityKey)) continue;
        std::vector<std::string> kept;
        for (const auto& endpoint : it->endpoints) {
            if (kept.size() == maxEndpoints) break;
            if (validEndpoint(endpoint)) kept.push_back(endpoint);
        }
        // Skipping before the erase below means that a relay introduced without a usable endpoint
        // keeps the entry already held for it.
        if (kept.empty()) continue;
        // The new endpoints replace the held ones instead of being added to them, and each
        // identity key has one entry at most after this.
        std::erase_if(relays, [&](const RelayMac& r) { return r.identityKey == it->identityKey; });
        relays.insert(relays.begin(), RelayMac{it->identityKey, std::move(kept)});
    }
    // Trimming waits until all entries are in, so the ones that fall off the back are the oldest.
    if (relays.size() > maxRelays) relays.resize(maxRelays);
    if (acceptRelayFor) {
        for (auto it = intro.relayFor.rbegin(); it != intro.relayFor.rend(); ++it) {
            if (it->size() != 32 || isOwn(*it)) continue;
            std::erase(relayFor, *it);
            relayFor.insert(relayFor.begin(), *it);
        }
        if (relayFor.size() > maxRelayFor) relayFor.resize(maxRelayFor);
    }
    // Order counts in this comparison: a known relay that moves to the front is a change, while a
    // repeat of what already leads the list is not.
    return relays != oldRelays || relayFor != oldRelayFor;
}

std::string RelayDirectory::encode(const RelayDirectory& directory) {
    json relays = json::array();
    for (const auto& relay : directory.relays)
        relays.push_back({{"identityKey", coding::base64Encode(relay.identityKey)}, {"endpoints", relay.endpoints}});
    json relayFor = json::array();
    for (const auto& key : directory.relayFor) relayFor.push_back(coding::base64Encode(key));
    return json{{"relays", std::move(relays)}, {"relayFor", std::move(relayFor)}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

std::optional<RelayDirectory> RelayDirectory::decode(std::string_view text) {
    // Checks the JSON shape and the Base64 only; key lengths, endpoint rules and list limits are
    // applied in merge. A single bad item makes the result empty.
    const auto in = json::parse(text, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return std::nullopt;
    const auto relays = in.find("relays"), relayFor = in.find("relayFor");
    if (relays == in.end() || !relays->is_array() || relayFor == in.end() || !relayFor->is_array()) return std::nullopt;
    RelayDirectory out;
    for (const auto& item : *relays) {
        if (!item.is_object()) return std::nullopt;
        const auto key = item.find("identityKey"), endpoints = item.find("endpoints");
        if (key == item.end() || !key->is_string() || endpoints == item.end() || !endpoints->is_array()) return std::nullopt;
        auto bytes = coding::base64Decode(key->get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        RelayMac relay{std::move(*bytes), {}};
        for (const auto& endpoint : *endpoints) {
            if (!endpoint.is_string()) return std::nullopt;
            relay.endpoints.push_back(endpoint.get<std::string>());
        }
        out.relays.push_back(std::move(relay));
    }
    for (const auto& item : *relayFor) {
        if (!item.is_string()) return std::nullopt;
        auto bytes = coding::base64Decode(item.get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        out.relayFor.push_back(std::move(*bytes));
    }
    return out;
}

RelayDirectory RelayDirectory::load(const settings::SettingsStore& store, std::string_view key) {
    const auto value = store.value(key);
    if (!value) return {};
    // Null when the setting holds another kind of value, which then counts as an empty directory.
    const auto* data = value->data();
    if (!data) return {};
    return decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())).value_or(RelayDirectory{});
}

void RelayDirectory::save(settings::SettingsStore& store, std::string_view key) const {
    const auto text = encode(*this);
    store.set(key, settings::Value(settings::Data(text.begin(), text.end())));
}

}  // namespace qm::mesh
