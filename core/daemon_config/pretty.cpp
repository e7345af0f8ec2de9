/*
 * Lays out compact JSON in one pass without parsing it: brackets, commas and colons outside
 * strings bring line breaks, indentation or a blank, and everything else is copied. For example,
 * {"a":[1,2]} becomes six lines, with 1 and 2 indented by four spaces.
 */
#include "core/daemon_config/pretty.h"

namespace quillmere_net::daemon {

std::string pretty(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    std::size_t depth = 0;
    auto newline = [&] {
        out += '\n';
        out.append(depth * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        switch (c) {
        case '"': {
            // Copy the whole string, escapes included.
            const std::size_t start = i++;
            while (i < compact.size() && compact[i] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the string.
                if (compact[i] == '\\') ++i;
                ++i;
            }
            out.append(compact.substr(start, i - start + 1));
            break;
        }
        case '{':
        case '[': {
            const char close = c == '{' ? '}' : ']';
            // The closing bracket is consumed here, so depth stays unchanged and the pair remains
            // on one line.
            if (i + 1 < compact.size() && compact[i + 1] == close) {
                out += c;
                out += close;
                ++i;
                break;
            }
            out += c;
            ++depth;
            newline();
            break;
        }
        case '}':
        case ']':
            // Lowered before the line break, so the bracket lines up with the line that opened it.
            // depth is unsigned, so the brackets must balance.
            --depth;
            newline();
            out += c;
            break;
        case ',':
            out += ',';
            newline();
            break;
        case ':':
            out += ": ";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace quillmere_net::daemon
