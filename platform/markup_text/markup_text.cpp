/*
 * Builds the result in one pass over the bytes, so an ampersand it has written is not escaped
 * again.
 */
#include "platform/markup_text/markup_text.h"

namespace qm::markup_text {

std::string escaped(std::string_view text) {
    std::string out;
    // Just a starting size: "a<b" grows from 3 bytes to 6.
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace qm::markup_text
