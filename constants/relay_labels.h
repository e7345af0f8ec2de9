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

}  // namespace qm::constants
