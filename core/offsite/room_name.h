// What a relay link presents to the relay service: the room name both peers derive from their
// shared secret, the role that tells the pair apart, and the endpoint URL the link dials.
// Pure values and functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/keys/node_key.h"

namespace quillmere_net::offsite {

using Key = std::array<std::uint8_t, 32>;

// 27 ASCII bytes that bind room names to this system; the same on every node.
inline constexpr std::string_view room_label = "quillmere relay room name 1";
static_assert(room_label.size() == 27);

// 43 characters of unpadded base64url: SHA-256 over the label and the X25519 shared secret.
// Nothing for the node's own key or a peer key that gives an all-zero secret.
std::optional<std::string> room_name(const keys::NodeKey& own, const Key& peer);

// "host" when the own public key sorts before the peer's, else "client".
std::string_view role(const Key& own_public, const Key& peer);

// A relay URL taken apart.
struct Endpoint {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;  // "443" / "80" when the URL names none
    std::string target;  // path and query, "/" at least
};

// "ws://" or "wss://" URLs with a host; nothing for any other text.
std::optional<Endpoint> parse_endpoint(std::string_view url);

// A URL a link may use: "wss" with a host, or "ws" to a numeric loopback address (127/8, ::1).
// Plain links carry the room name in clear, so they never leave the machine.
bool usable_endpoint(std::string_view url);

// The relay URL as set: the environment's QUILLMERE_RELAY, else QUILLMERE_RELAY_URL, else
// "wss://relay.quillmere.app/v1/desktop-relay". A set value comes back whole, usable or not, so
// a command can refuse it rather than fall back to the built-in relay.
std::string configured_endpoint();

// `configured_endpoint` when it is usable (tests and private deployments), else the built-in URL.
std::string default_endpoint();

}  // namespace quillmere_net::offsite
