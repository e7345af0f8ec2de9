// The fixed texts of pairing and of the device roster: the label that turns an invite secret
// into its enrollment key, and the contexts that precede every roster signature. Every device
// must use exactly these bytes, and each context serves one kind of statement only, so that no
// signature can be taken for another kind. Constant data; usable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qm::constants {

// HKDF-SHA256 information (no zero byte) for the Ed25519 seed of an invite's enrollment identity.
inline constexpr std::string_view invite_enrollment_label = "quillmere-invite-enrollment-v1";

// Signing contexts: ASCII text followed by one zero byte, which is part of the signed bytes.
// Precedes the JSON of a roster base.
inline constexpr std::string_view roster_base_context{"quillmere-device-list-base-v1", 30};
// Precedes the JSON of a member statement.
inline constexpr std::string_view roster_entry_context{"quillmere-device-list-entry-v1", 31};
// Precedes the old roster key followed by the new one.
inline constexpr std::string_view roster_key_change_context{"quillmere-device-list-key-change-v1", 36};
// Precedes the JSON of a device's card, signed with the device's own key.
inline constexpr std::string_view roster_card_context{"quillmere-device-card-v1", 25};
// Precedes the JSON of an administrator's invite claim for one host.
inline constexpr std::string_view administrator_invite_context{"quillmere-administrator-invite-v1", 34};

static_assert(invite_enrollment_label.size() == 30 && invite_enrollment_label.back() != '\0');
static_assert(roster_base_context.size() == 30 && roster_base_context.back() == '\0');
static_assert(roster_entry_context.size() == 31 && roster_entry_context.back() == '\0');
static_assert(roster_key_change_context.size() == 36 && roster_key_change_context.back() == '\0');
static_assert(roster_card_context.size() == 25 && roster_card_context.back() == '\0');
static_assert(administrator_invite_context.size() == 34 && administrator_invite_context.back() == '\0' &&
              administrator_invite_context.find('\0') == 33);
// Exactly one zero byte each: the text before it has no zero of its own.
static_assert(roster_base_context.find('\0') == 29 && roster_entry_context.find('\0') == 30 &&
              roster_key_change_context.find('\0') == 35 && roster_card_context.find('\0') == 24);

// The bytes of one of the texts above.
inline std::span<const std::uint8_t> pairing_label_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace qm::constants
