// Helpers shared by the C interface's functions: the result-buffer rule and UTF-8 checks.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmere_net::capi {

// Copies `text` NUL-terminated when it fits (answering its length), else answers ~length.
std::int64_t write_result(std::string_view text, char* buffer, std::size_t capacity);

bool valid_utf8(std::string_view text);

}  // namespace quillmere_net::capi
