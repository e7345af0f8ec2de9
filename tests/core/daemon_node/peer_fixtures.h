// Keys and peer entries for the daemon state tests: a key made of one repeated byte, and a named
// peer holding that key's text. Header-only.
#pragma once

#include <cstdint>
#include <string>

#include "core/daemon_config/daemon_config.h"
#include "core/keys/key_text.h"

namespace quillmere_net::daemon::test {

inline Key32 key_of(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

inline PeerEntry peer(const std::string& name, const Key32& key) {
    PeerEntry p;
    p.name = name;
    p.public_key = keys::hex(key);
    return p;
}

}  // namespace quillmere_net::daemon::test
