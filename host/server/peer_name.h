// The name a peer gave in its handshake, as the host shows, logs and stores it. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm::host::server {

// Valid UTF-8 (bad sequences become U+FFFD), without control, format or bidi characters, cut to
// the first 64 user-perceived characters.
std::string shownPeerName(std::string_view peerName);

inline constexpr std::size_t shownNameLimit = 64;

// Code points back to UTF-8.
std::string utf8Text(std::u32string_view points);

}  // namespace qm::host::server
