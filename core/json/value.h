// A general JSON value, for texts whose record is taken only after the whole value was read
// (the bodies of signed tokens). Pure values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/reader.h"

namespace quillmere_net::json {

struct Value {
    enum class Kind { null, boolean, unsigned_int, negative_int, floating, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string text;
    std::vector<Value> items;                              // array
    std::vector<std::pair<std::string, Value>> members;    // object, in text order

    // Declared here and defaulted in the .cpp: clang with libstdc++ refuses the implicit ones,
    // which need std::pair<std::string, Value> complete while Value is still being defined.
    Value();
    ~Value();
    Value(const Value&) = default;
    Value(Value&&) = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) = default;

    // The member under `key`, or null when there is none.
    const Value* find(std::string_view key) const;
};

// What an object holding one key twice gives.
enum class Duplicates { refuse, keep_last };

// Reads one JSON value (whitespace around it allowed) with the nesting limit of the record
// reader. By default an object that holds a key twice is refused ("duplicate key"), so that one
// text can never be seen as two different values; `keep_last` keeps the key's last value in
// the place of its first (for peers whose own readers do that).
Read<Value> parse_value(std::string_view text, Duplicates duplicates = Duplicates::refuse);

}  // namespace quillmere_net::json
