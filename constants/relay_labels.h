// The fixed ASCII text that turns a device's signing key into the relay rooms it shares with
// each paired device. Every device must use exactly these bytes, or paired devices would wait
// in different rooms. Constant data; usable from any thread.
#pragma once

#include <string_view>

namespace qm::constants {

// Fed to HMAC-SHA256 keyed with the computing device's private key, followed by the paired
// device's public key.
inline constexpr std::string_view paired_desktop_relay_label = "quillmere-paired-desktop-relay-v1";

static_assert(paired_desktop_relay_label.size() == 33);

// The room of a computer invite: the relay token is SHA-256 over this text followed by the
// invite's 32-byte secret, so only holders of the invite meet the Mac that waits there.
inline constexpr std::string_view computer_invite_relay_label = "quillmere-computer-invite-v1";

static_assert(computer_invite_relay_label.size() == 28);

// HMAC-SHA256 labels, keyed with the SHA-256 of a phone invite's secret and followed by the
// invite's id: the bearer of the invite's desktop-relay room, and the capability under which the
// invited device posts its knock routes to the relay and the inviting computer reads them.
inline constexpr std::string_view invite_desktop_relay_label = "quillmere-invite-desktop-relay-key";
inline constexpr std::string_view invite_knock_label = "quillmere-invite-knock-key";

static_assert(invite_desktop_relay_label.size() == 34 && invite_knock_label.size() == 26);

// The relay's note board. A zone's secret (32 bytes) becomes the zone's Ed25519 signing key as
// HMAC-SHA256 keyed with the secret over `board_zone_key_label`; the zone's id is its public
// key. A proof that opens a zone for one request is the signature of `board_proof_label`
// followed by the zone id's 32 bytes and the relay's challenge text.
inline constexpr std::string_view board_zone_key_label = "quillmere-board-zone-key-v1";
inline constexpr std::string_view board_proof_label = "quillmere-board-proof-v1";

static_assert(board_zone_key_label.size() == 27 && board_proof_label.size() == 24);

}  // namespace qm::constants
