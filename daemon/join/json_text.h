// The daemon's JSON helpers for session messages: the canonical writer (no blanks, the members
// of every object in ascending byte order of their keys, f64 in its shortest round-trip form),
// the description of a value met where another was expected, and the strict reading of a byte
// string from standard Base64 text. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/value.h"

namespace quillmered::join {

using Bytes = std::vector<std::uint8_t>;
using quillmere_net::json::Value;

// A value or the text of why there is none.
template <class T>
struct Result {
    std::variant<T, std::string> v;

    Result(T value) : v(std::move(value)) {}
    static Result failure(std::string text) {
        Result r{T{}};
        r.v = std::move(text);
        return r;
    }
    bool ok() const { return v.index() == 0; }
    T& value() { return std::get<0>(v); }
    const T& value() const { return std::get<0>(v); }
    const std::string& error() const { return std::get<1>(v); }
};

// How floating-point values are written. `number_rule`: a whole value below 9e15 in magnitude
// as an integer (3.0 as 3, -0.0 as 0), any other finite one as `non_integer`. `non_integer`: the
// shortest digits that read back as the same value, with a decimal point while it falls within
// the first 16 digits (2.0 as 2.0, 9e15 as 9000000000000000.0) and an exponent beyond (1e16,
// 1e-7). NaN and the infinities are written as null.
enum class FloatForm { number_rule, non_integer };
std::string f64_text(double value, FloatForm form);

// Compact JSON with sorted keys at every depth.
std::string canonical_json(const Value& value, FloatForm form = FloatForm::non_integer);

// What a refusal calls the value it met: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

// A byte string from a JSON string of standard Base64.
Result<Bytes> read_data(const Value& value);
// The error text of Base64 that does not decode.
inline constexpr std::string_view base64_error = "invalid Base64 text: \"=\" padding is required and no bits may be left over";

// Value builders.
Value text_value(std::string_view text);
Value bool_value(bool b);
Value null_value();
Value data_value(const Bytes& bytes);
Value object_value(std::vector<std::pair<std::string, Value>> members);

}  // namespace quillmered::join
