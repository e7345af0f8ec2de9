// Compact JSON text built in order, for the core's answers and signed bodies: no blanks, members
// in the order written, strings with the standard escapes. Single-threaded value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere_net::json {

class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& number(std::uint64_t n);
    Writer& boolean(bool b);
    Writer& null();
    // Inserts text that already is one JSON value.
    Writer& raw(std::string_view json);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();
    std::string out_;
    bool need_comma_ = false;
};

// The JSON string form of `s`, quotes included.
std::string quote(std::string_view s);

}  // namespace quillmere_net::json
