/*
 * Builds compact JSON by appending to one string, with a single flag that says whether the next
 * item needs a comma in front. Openers, keys and values call separate() first and then set the
 * flag for what follows; closers skip that call. Nesting is not tracked, so the caller must pair
 * begin with end and write a key before each object member.
 */
#include "core/json/writer.h"

#include "platform/json_string/json_string.h"

namespace quillmere_net::json {

std::string quote(std::string_view s) {
    std::string out;
    qm::json_string::append(out, s);
    return out;
}

void Writer::separate() {
    if (need_comma_) out_ += ',';
}

Writer& Writer::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    need_comma_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    need_comma_ = true;
    return *this;
}

Writer& Writer::key(std::string_view k) {
    separate();
    out_ += quote(k);
    out_ += ':';
    // Cleared so that the value follows the colon directly; the value then sets the flag again for
    // the next member.
    need_comma_ = false;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    separate();
    out_ += quote(s);
    need_comma_ = true;
    return *this;
}

Writer& Writer::number(std::uint64_t n) {
    separate();
    out_ += std::to_string(n);
    need_comma_ = true;
    return *this;
}

Writer& Writer::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    need_comma_ = true;
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    separate();
    out_ += json;
    need_comma_ = true;
    return *this;
}

}  // namespace quillmere_net::json
