// How the host writes what it shows of devices: the name a peer gave in its handshake (as the
// host shows, logs and stores it) and key bytes as text. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::host::server {

// Valid UTF-8 (bad sequences become U+FFFD), without control, format or bidi characters, cut to
// the first 64 user-perceived characters.
std::string shownPeerName(std::string_view peerName);

inline constexpr std::size_t shownNameLimit = 64;

// One two-character lower-case hexadecimal text per byte, in order; joined, a key's hex text.
std::vector<std::string> hexPairs(std::span<const std::uint8_t> bytes);

// Code points back to UTF-8.
std::string utf8Text(std::u32string_view points);

}  // namespace qm::host::server
