// Keys and peer entries for the daemon's configuration and state tests: a key made of one
// repeated byte, a named peer holding that key's text, an entry with its flags, and a socket
// address from its text. Header-only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/daemon_config/daemon_config.h"
#include "core/daemon_config/settings.h"
#include "core/json/socket_address.h"
#include "core/keys/key_text.h"

namespace quillmere_net::daemon::test {

inline Key32 key_of(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

inline json::SocketAddress addr(const std::string& text) { return *json::parse_socket_address(text); }

inline PeerEntry peer(const std::string& name, const Key32& key) {
    PeerEntry p;
    p.name = name;
    p.public_key = keys::hex(key);
    return p;
}

inline PeerEntry entry(std::string name, std::string key = "", bool own = false, bool helper = false) {
    PeerEntry p;
    p.name = std::move(name);
    p.public_key = std::move(key);
    p.own = own;
    p.helper = helper;
    return p;
}

}  // namespace quillmere_net::daemon::test
