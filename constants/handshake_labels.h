// The fixed ASCII texts of the session handshake: hashed, signed or mixed into key derivation,
// never sent alone. Every device must use exactly these bytes; the host library and the daemon
// both take them from here. Constant data; usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm::constants {

// First input of the transcript hash, fed with no length before it.
inline constexpr std::string_view handshake_transcript_prefix = "quillmere-handshake-v1";
// Commitment tags, appended in this order for each purpose the client states.
inline constexpr std::string_view handshake_invite_tag = "quillmere-invite";
inline constexpr std::string_view handshake_health_tag = "quillmere-health";
inline constexpr std::string_view handshake_desktop_tag = "quillmere-desktop-v1";
// Key-derivation information for the comparison code and the two record keys.
inline constexpr std::string_view handshake_code_label = "qm-code-value";
inline constexpr std::string_view handshake_client_key_label = "qm-client-key";
inline constexpr std::string_view handshake_server_key_label = "qm-server-key";
// Appended to the transcript hash in what the server signs, so that the server's signature
// can never be replayed as a client's.
inline constexpr std::string_view handshake_finish_suffix = "qm-server-fin";

static_assert(handshake_transcript_prefix.size() == 22);
static_assert(handshake_invite_tag.size() == 16);
static_assert(handshake_health_tag.size() == 16);
static_assert(handshake_desktop_tag.size() == 20);
static_assert(handshake_code_label.size() == 13);
static_assert(handshake_client_key_label.size() == 13);
static_assert(handshake_server_key_label.size() == 13);
static_assert(handshake_finish_suffix.size() == 13);

// The bytes of one of the texts above.
inline std::span<const std::uint8_t> label_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace qm::constants
