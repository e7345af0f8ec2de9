// The pretty form of a compact JSON text, as the daemon writes its files for people to read:
// two-space indentation, one member or element per line, ": " after keys, "[]" and "{}" for
// empty lists and objects, no line end after the last bracket. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillmere_net::daemon {

// `compact` must be valid JSON without blanks outside strings (json::Writer's form).
std::string pretty(std::string_view compact);

}  // namespace quillmere_net::daemon
