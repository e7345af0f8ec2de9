// A text written as a JSON string: quotes, backslashes and control characters escaped (the short
// forms where JSON has them, \u00xx otherwise), other bytes as they are. Some writers escape "/"
// too, and records whose bytes are signed or compared keep their writer's choice. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm::json_string {

enum class Slash { asIs, escaped };

// Appends `text` between double quotes to `out`.
void append(std::string& out, std::string_view text, Slash slash = Slash::asIs);

}  // namespace qm::json_string
