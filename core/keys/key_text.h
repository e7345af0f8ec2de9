// Key texts shared by the configuration files, status reports and log lines: lower-case hex out,
// trimmed hex of either case in, and the name a log line gives a device. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere_net::keys {

// Every byte as two lower-case hex digits.
std::string hex(std::span<const std::uint8_t> bytes);

// White space trimmed at both ends, then exactly 64 hex digits of either case.
std::optional<std::array<std::uint8_t, 32>> unhex32(std::string_view text);

// A configured device as the log names it.
struct NamedKey {
    std::string name;
    std::string public_key;  // as configured (read with unhex32)
};

// "name (0aff103c)" for the first configured device with this key and a name, else the short
// form alone (a first match with an empty name also gives the short form).
std::string device_name(const std::array<std::uint8_t, 32>& key, std::span<const NamedKey> peers);

}  // namespace quillmere_net::keys
