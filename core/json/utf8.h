// UTF-8 as the node's texts use it: checking that bytes are well-formed, and writing a code point.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere_net::json {

// True when `s` is well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace quillmere_net::json
