/*
 * Turns parsed JSON values into compact text, refusal wording and byte strings, and builds small
 * values for messages. canonical_json hands an empty string to the recursive write, which appends
 * each value to it and sends floats through f64_text. describe shares f64_text but keeps NaN and
 * the infinities readable, and read_data takes its type error from describe. The functions share
 * no state, so calls need no order.
 */
#include "daemon/join/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/json/writer.h"
#include "platform/crypto/crypto.h"

namespace quillmered::join {

namespace json = quillmere_net::json;

// Splits the shortest scientific form into sign, digits and exponent, then places the decimal
// point by hand: 1234.5 gives the digits 12345 and exponent 3, so four digits stand before the
// point. Zero has the single digit 0 and comes out as 0.0.
std::string f64_text(double value, FloatForm form) {
    if (!std::isfinite(value)) return "null";
    // The bound keeps the cast within int64 and below 2 to the 53rd, up to which a double holds
    // whole numbers exactly.
    if (form == FloatForm::number_rule && std::fabs(value) < 9e15 && value == std::trunc(value))
        return std::to_string(static_cast<std::int64_t>(value));
    // Shortest round-trip digits and their decimal exponent.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    // std::stoi accepts the sign and leading zeros that to_chars writes, as in +03.
    const int exponent = std::stoi(sci.substr(e + 1));
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    std::string out;
    if (point > 0 && point <= 16) {
        if (point >= length) {
            // Zeros fill the gap up to the point: 1200.0 has the digits 12 and point 4, so two
            // zeros go in before the closing .0.
            out = digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
        }
    } else if (point <= 0 && point > -5) {
        // 0.00012 has exponent -4 and so point -3, which puts three zeros before the digits 12.
        // The smallest power of ten written this way is 1e-5.
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else {
        out = digits.substr(0, 1);
        if (length > 1) out += "." + digits.substr(1);
        // to_string drops the plus sign and the padding, so e+16 becomes e16.
        out += "e" + std::to_string(exponent);
    }
    return sign + out;
}

namespace {

void write(const Value& v, std::string& out, FloatForm form) {
    switch (v.kind) {
        case Value::Kind::null: out += "null"; return;
        case Value::Kind::boolean: out += v.boolean ? "true" : "false"; return;
        case Value::Kind::unsigned_int: out += std::to_string(v.u); return;
        case Value::Kind::negative_int: out += std::to_string(v.i); return;
        case Value::Kind::floating: out += f64_text(v.f, form); return;
        case Value::Kind::string: out += json::quote(v.text); return;
        case Value::Kind::array:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                write(v.items[i], out, form);
            }
            out += ']';
            return;
        case Value::Kind::object: {
            // Sorting pointers leaves the caller's value in its own order and copies no subtree.
            // std::string compares chars as unsigned bytes, so keys that start with a non-ASCII
            // character follow the ASCII ones.
            std::vector<const std::pair<std::string, Value>*> sorted;
            sorted.reserve(v.members.size());
            for (const auto& m : v.members) sorted.push_back(&m);
            std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
            out += '{';
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                if (i) out += ',';
                out += json::quote(sorted[i]->first);
                out += ':';
                write(sorted[i]->second, out, form);
            }
            out += '}';
            return;
        }
    }
}

// A float in an error text always shows a decimal point.
std::string float_shown(double f) {
    // Caught first because f64_text would write these as null and hide which value was met.
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    return f64_text(f, FloatForm::non_integer);
}

}  // namespace

std::string canonical_json(const Value& value, FloatForm form) {
    std::string out;
    write(value, out, form);
    return out;
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Kind::unsigned_int: return "integer `" + std::to_string(v.u) + "`";
        case Value::Kind::negative_int: return "integer `" + std::to_string(v.i) + "`";
        case Value::Kind::floating: return "floating point `" + float_shown(v.f) + "`";
        case Value::Kind::string: return "string " + json::quote(v.text);
        case Value::Kind::array: return "sequence";
        case Value::Kind::object: return "map";
    }
    return "value";
}

Result<Bytes> read_data(const Value& value) {
    if (value.kind != Value::Kind::string)
        return Result<Bytes>::failure("invalid type: " + describe(value) + ", expected a string");
    auto bytes = qm::crypto::base64_decode(value.text);
    if (!bytes) return Result<Bytes>::failure(std::string(base64_error));
    return std::move(*bytes);
}

Value text_value(std::string_view text) {
    Value v;
    v.kind = Value::Kind::string;
    v.text = std::string(text);
    return v;
}

Value bool_value(bool b) {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = b;
    return v;
}

Value null_value() { return Value(); }

Value data_value(const Bytes& bytes) { return text_value(qm::crypto::base64_encode(bytes)); }

Value object_value(std::vector<std::pair<std::string, Value>> members) {
    Value v;
    v.kind = Value::Kind::object;
    v.members = std::move(members);
    return v;
}

}  // namespace quillmered::join
