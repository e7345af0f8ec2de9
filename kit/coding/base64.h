// Standard Base64 with "=" padding and no line breaks, the only form byte strings take in the
// session protocol's JSON. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::coding {

std::string base64Encode(std::span<const std::uint8_t> bytes);
// Accepts only the padded standard alphabet, a length that is a multiple of four, and padding
// at the very end; anything else gives nothing.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace qm::coding
