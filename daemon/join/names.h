// The names and addresses a join works with: this computer's default name, the rule a
// computer's or a Mac's name must meet, the printable form of a name, and this computer's
// local address for the Mac. Pure functions over their inputs, except `computer_name`, which
// asks the system; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/unix.h"

namespace quillmered::join {

// Whether the text is, whole, a dotted IPv4 address of at most 15 bytes.
bool dotted_ipv4(const std::string& text);
// The text without control and invisible formatting characters.
std::string printable(std::string_view text);
// Whether the bytes are UTF-8 text.
bool valid_utf8(std::string_view text);
// Unicode general category Cf.
bool is_format(char32_t c);
// Unicode White_Space removed at both ends (the text must be UTF-8).
std::string trim_white_space(std::string_view text);
// 1 to 256 bytes of UTF-8, no character below U+0020, in U+007F-U+009F or of category Cf, and
// (when `non_blank`) something besides white space.
bool name_ok(std::string_view name, bool non_blank);
// The host name up to its first dot, trimmed; "Computer" when that leaves nothing.
std::string computer_name();
std::string computer_name_of(std::string_view host_name);

// The first private IPv4 address (10/8 but not 10.77/16, 172.16/12, 192.168/16) of `addresses`,
// preferring one in the same /24 as a dotted IPv4 hint.
std::optional<std::array<std::uint8_t, 4>> local_address(const std::optional<std::string>& hint,
                                                          const std::vector<quillmere_net::sys::IpAddress>& addresses);

// "a.b.c.d:port" parsed, or nothing.
std::optional<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>> ipv4_endpoint(std::string_view text);

}  // namespace quillmered::join
