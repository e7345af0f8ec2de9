#include "platform/json_string/json_string.h"

#include "platform/crypto/digests.h"

namespace qm::json_string {

void append(std::string& out, std::string_view text, Slash slash) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '/':
                out += slash == Slash::escaped ? "\\/" : "/";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    crypto::append_hex_lower(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace qm::json_string
