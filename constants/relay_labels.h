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

}  // namespace qm::constants
