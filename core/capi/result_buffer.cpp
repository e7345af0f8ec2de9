/*
 * Hands result text and UTF-8 checks to the C functions, signalling a result that does not fit
 * through a negative number.
 */
#include "core/capi/result_buffer.h"

#include "core/json/utf8.h"

#include <cstring>

namespace quillmere_net::capi {

std::int64_t write_result(std::string_view text, char* buffer, std::size_t capacity) {
    auto length = static_cast<std::int64_t>(text.size());
    // The extra byte is for the NUL: 5 bytes of text in a 5-byte buffer answer ~5 = -6, with
    // nothing written. Even empty text that does not fit stays distinct, as ~0 = -1.
    if (!buffer || capacity < text.size() + 1) return ~length;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return length;
}

bool valid_utf8(std::string_view text) { return json::valid_utf8(text); }

}  // namespace quillmere_net::capi
