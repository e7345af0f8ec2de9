// The grant book's single entry point: one JSON request in (with this device's Ed25519 secret
// key beside it, for the operations that sign), one JSON answer out. Keeps nothing between
// calls and never fails towards its caller. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere_net::grant_book {

inline constexpr std::string_view unreadable_answer =
    R"({"ok":false,"refusal":"malformed","message":"malformed request"})";
inline constexpr std::string_view unwritable_answer = R"({"ok":false,"refusal":"malformed"})";

std::string call(std::string_view request, const std::optional<std::array<std::uint8_t, 32>>& secret_key);

}  // namespace quillmere_net::grant_book
