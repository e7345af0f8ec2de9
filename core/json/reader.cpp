#include "core/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/json/socket_address.h"
#include "core/json/utf8.h"

namespace quillmere_net::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Text of a string inside a refusal: in double quotes, with the usual escapes.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\"";
    return out;
}

}  // namespace

std::string ReadError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ReadError Reader::error_of(const Failure& failure) const {
    std::size_t idx = failure.positioned ? failure.index : index_;
    if (idx > text_.size()) idx = text_.size();
    ReadError e;
    e.message = failure.message;
    e.line = 1;
    e.column = 0;
    for (std::size_t i = 0; i < idx; ++i) {
        if (text_[i] == '\n') {
            ++e.line;
            e.column = 0;
        } else {
            ++e.column;
        }
    }
    return e;
}

void Reader::fail_here(std::string message) const {
    throw Failure{std::move(message), true, index_};
}

void Reader::fail_custom(std::string message) const {
    throw Failure{std::move(message), false, 0};
}

void Reader::fail_peek(std::string message) const {
    throw Failure{std::move(message), true, std::min(text_.size(), index_ + 1)};
}

int Reader::peek_ws() {
    while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
    if (index_ >= text_.size()) return -1;
    return static_cast<unsigned char>(text_[index_]);
}

void Reader::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        fail_peek("recursion limit exceeded");
    }
}

void Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) fail_peek("EOF while parsing a value");
        char c = text_[index_++];
        if (c != expected) fail_here("expected ident");
    }
}

std::string Reader::parse_string_body() {
    std::string out;
    while (true) {
        if (index_ >= text_.size()) fail_peek("EOF while parsing a string");
        auto c = static_cast<unsigned char>(text_[index_++]);
        if (c == '"') return out;
        if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (index_ >= text_.size()) fail_peek("EOF while parsing a string");
        char e = text_[index_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto hex4 = [&]() -> std::uint32_t {
                    std::uint32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (index_ >= text_.size()) fail_peek("EOF while parsing a string");
                        char h = text_[index_++];
                        int d;
                        if (h >= '0' && h <= '9') d = h - '0';
                        else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
                        else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
                        else fail_here("invalid escape");
                        v = v * 16 + static_cast<std::uint32_t>(d);
                    }
                    return v;
                };
                std::uint32_t n = hex4();
                if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
                if (n >= 0xD800 && n <= 0xDBFF) {
                    if (index_ >= text_.size() || text_[index_] != '\\' || index_ + 1 >= text_.size() ||
                        text_[index_ + 1] != 'u') {
                        if (index_ < text_.size()) ++index_;
                        fail_here("unexpected end of hex escape");
                    }
                    index_ += 2;
                    std::uint32_t n2 = hex4();
                    if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
                    n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
                }
                append_utf8(out, n);
                break;
            }
            default:
                fail_here("invalid escape");
        }
    }
}

Reader::Number Reader::parse_number() {
    // Scans a JSON number; integers that fit in 64 bits stay integers, everything else is a
    // double (as a larger integer becomes one).
    std::size_t start = index_;
    bool negative = false;
    if (text_[index_] == '-') {
        negative = true;
        ++index_;
    }
    if (index_ >= text_.size()) fail_peek("EOF while parsing a value");
    char first = text_[index_];
    if (first < '0' || first > '9') {
        ++index_;
        fail_here("invalid number");
    }
    ++index_;
    if (first == '0' && index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9')
        fail_peek("invalid number");
    while (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') ++index_;
    std::size_t int_end = index_;
    bool is_float = false;
    if (index_ < text_.size() && text_[index_] == '.') {
        is_float = true;
        ++index_;
        if (index_ >= text_.size()) fail_peek("EOF while parsing a value");
        if (text_[index_] < '0' || text_[index_] > '9') {
            ++index_;
            fail_here("invalid number");
        }
        while (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') ++index_;
    }
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
        is_float = true;
        ++index_;
        if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
        if (index_ >= text_.size()) fail_peek("EOF while parsing a value");
        if (text_[index_] < '0' || text_[index_] > '9') {
            ++index_;
            fail_here("invalid number");
        }
        while (index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9') ++index_;
    }
    Number n;
    std::string_view digits = text_.substr(negative ? start + 1 : start, int_end - (negative ? start + 1 : start));
    if (!is_float) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
            if (!negative) {
                n.kind = Number::unsigned_;
                n.u = v;
                return n;
            }
            if (v != 0 && v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                n.kind = Number::negative;
                n.i = v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
                return n;
            }
        }
    }
    std::string owned(text_.substr(start, index_ - start));
    double d = std::strtod(owned.c_str(), nullptr);
    if (std::isinf(d)) fail_here("number out of range");
    n.kind = Number::floating;
    n.f = d;
    return n;
}

std::string Reader::describe_number(const Number& n) const {
    switch (n.kind) {
        case Number::unsigned_: return "integer `" + std::to_string(n.u) + "`";
        case Number::negative: return "integer `" + std::to_string(n.i) + "`";
        case Number::floating: {
            char buf[400];
            auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n.f, std::chars_format::fixed);
            std::string s = ec == std::errc() ? std::string(buf, p) : std::to_string(n.f);
            if (s.find('.') == std::string::npos) s += ".0";
            return "floating point `" + s + "`";
        }
    }
    return {};
}

void Reader::invalid_type(std::string_view expected) {
    int c = peek_ws();
    std::string found;
    switch (c) {
        case -1: fail_peek("EOF while parsing a value");
        case 'n': ++index_; parse_ident("ull"); found = "unit value"; break;
        case 't': ++index_; parse_ident("rue"); found = "boolean `true`"; break;
        case 'f': ++index_; parse_ident("alse"); found = "boolean `false`"; break;
        case '"': ++index_; found = "string " + quoted(parse_string_body()); break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                found = describe_number(parse_number());
                break;
            }
            fail_peek("expected value");
    }
    fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

std::string Reader::string() {
    int c = peek_ws();
    if (c != '"') invalid_type("a string");
    ++index_;
    return parse_string_body();
}

bool Reader::boolean() {
    int c = peek_ws();
    if (c == 't') {
        ++index_;
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        ++index_;
        parse_ident("alse");
        return false;
    }
    invalid_type("a boolean");
}

std::uint64_t Reader::unsigned_int(std::uint64_t max, std::string_view type) {
    int c = peek_ws();
    if (c != '-' && !(c >= '0' && c <= '9')) invalid_type(type);
    Number n = parse_number();
    if (n.kind == Number::floating)
        fail_here("invalid type: " + describe_number(n) + ", expected " + std::string(type));
    if (n.kind == Number::negative || n.u > max)
        fail_here("invalid value: " + describe_number(n) + ", expected " + std::string(type));
    return n.u;
}

bool Reader::null() {
    if (peek_ws() != 'n') return false;
    ++index_;
    parse_ident("ull");
    return true;
}

std::string Reader::address() {
    int c = peek_ws();
    if (c != '"') invalid_type("socket address");
    ++index_;
    std::string s = parse_string_body();
    if (!parse_socket_address(s))
        fail_here("invalid value: string " + quoted(s) + ", expected socket address");
    return s;
}

void Reader::colon() {
    int c = peek_ws();
    if (c == ':') {
        ++index_;
        return;
    }
    if (c == -1) fail_peek("EOF while parsing an object");
    fail_peek("expected `:`");
}

void Reader::end_seq() {
    int c = peek_ws();
    if (c == ']') {
        ++index_;
        return;
    }
    if (c == ',') {
        ++index_;
        if (peek_ws() == ']') fail_peek("trailing comma");
        fail_peek("trailing characters");
    }
    if (c == -1) fail_peek("EOF while parsing a list");
    fail_peek("trailing characters");
}

int Reader::item_start(int c, bool& first, char close) {
    const bool list = close == ']';
    if (c == ',' && !first) {
        ++index_;
        c = peek_ws();
    } else if (c == -1) {
        fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
    } else if (!first) {
        fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
    }
    first = false;
    if (c == close) fail_peek("trailing comma");
    if (c == -1) fail_peek("EOF while parsing a value");
    return c;
}

void Reader::place_failure(Failure& f, char close) {
    if (f.positioned) return;
    if (peek_ws() == close) ++index_;
    f.positioned = true;
    f.index = index_;
}

void Reader::list(const std::function<void(Reader&)>& element) {
    int c = peek_ws();
    if (c != '[') invalid_type("a sequence");
    enter();
    ++index_;
    try {
        bool first = true;
        while (true) {
            c = peek_ws();
            if (c == ']') break;
            item_start(c, first, ']');
            element(*this);
        }
        end_seq();
    } catch (Failure& f) {
        place_failure(f, ']');
        leave();
        throw;
    }
    leave();
}

void Reader::object_loop(const std::function<void(std::string key)>& key_seen) {
    bool first = true;
    while (true) {
        int c = peek_ws();
        if (c == '}') return;
        c = item_start(c, first, '}');
        if (c != '"') fail_peek("key must be a string");
        ++index_;
        key_seen(parse_string_body());
    }
}

void Reader::map(const std::function<void(Reader&, std::string key)>& entry) {
    int c = peek_ws();
    if (c != '{') invalid_type("a map");
    enter();
    ++index_;
    try {
        object_loop([&](std::string key) {
            colon();
            entry(*this, std::move(key));
        });
        peek_ws();
        ++index_;  // the closing brace seen by the loop
    } catch (Failure& f) {
        place_failure(f, '}');
        leave();
        throw;
    }
    leave();
}

void Reader::record(std::string_view name, std::span<const Field> fields, Unknown unknown) {
    int c = peek_ws();
    std::string struct_name = "struct " + std::string(name);
    if (c == '{') {
        enter();
        ++index_;
        try {
            std::vector<bool> seen(fields.size(), false);
            object_loop([&](std::string key) {
                std::size_t at = fields.size();
                for (std::size_t i = 0; i < fields.size(); ++i) {
                    if (fields[i].name == key) {
                        at = i;
                        break;
                    }
                }
                if (at == fields.size()) {
                    if (unknown == Unknown::refuse)
                        fail_custom("unknown field `" + key + "`, expected " + expected_keys(fields));
                    colon();
                    skip();
                    return;
                }
                if (seen[at]) fail_custom("duplicate field `" + key + "`");
                colon();
                fields[at].read(*this);
                seen[at] = true;
            });
            peek_ws();
            ++index_;  // the closing brace
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].required && !seen[i])
                    fail_custom("missing field `" + std::string(fields[i].name) + "`");
            }
        } catch (Failure& f) {
            if (!f.positioned) {
                // A refusal of the record as a whole points at where the record was left.
                if (index_ > 0 && text_[index_ - 1] == '}' && f.message.rfind("missing field", 0) == 0) {
                } else if (peek_ws() == '}') {
                    ++index_;
                }
                f.positioned = true;
                f.index = index_;
            }
            leave();
            throw;
        }
        leave();
        return;
    }
    if (c == '[') {
        enter();
        ++index_;
        try {
            bool first = true;
            bool ended = false;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (!ended) {
                    int d = peek_ws();
                    if (d == ']') {
                        ended = true;
                    } else {
                        item_start(d, first, ']');
                    }
                }
                if (ended) {
                    if (fields[i].required)
                        fail_custom("invalid length " + std::to_string(i) + ", expected " + struct_name +
                                    " with " + std::to_string(fields.size()) + " elements");
                    continue;
                }
                fields[i].read(*this);
            }
            end_seq();
        } catch (Failure& f) {
            place_failure(f, ']');
            leave();
            throw;
        }
        leave();
        return;
    }
    invalid_type(struct_name);
}

void Reader::skip() {
    // Iterative so that deep nesting in a dropped value cannot exhaust the stack.
    std::vector<char> open;
    while (true) {
        int c = peek_ws();
        switch (c) {
            case -1: fail_peek("EOF while parsing a value");
            case 'n': ++index_; parse_ident("ull"); break;
            case 't': ++index_; parse_ident("rue"); break;
            case 'f': ++index_; parse_ident("alse"); break;
            case '"': ++index_; parse_string_body(); break;
            case '[': {
                ++index_;
                int d = peek_ws();
                if (d == ']') {
                    ++index_;
                    break;
                }
                open.push_back('[');
                continue;
            }
            case '{': {
                ++index_;
                int d = peek_ws();
                if (d == '}') {
                    ++index_;
                    break;
                }
                if (d == -1) fail_peek("EOF while parsing an object");
                if (d != '"') fail_peek("key must be a string");
                ++index_;
                parse_string_body();
                colon();
                open.push_back('{');
                continue;
            }
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    parse_number();
                    break;
                }
                fail_peek("expected value");
        }
        // After a complete value: close what is finished, or step to the next element.
        while (true) {
            if (open.empty()) return;
            int d = peek_ws();
            char top = open.back();
            if (top == '[') {
                if (d == ']') {
                    ++index_;
                    open.pop_back();
                    continue;
                }
                if (d == ',') {
                    ++index_;
                    if (peek_ws() == ']') fail_peek("trailing comma");
                    break;
                }
                if (d == -1) fail_peek("EOF while parsing a list");
                fail_peek("expected `,` or `]`");
            } else {
                if (d == '}') {
                    ++index_;
                    open.pop_back();
                    continue;
                }
                if (d == ',') {
                    ++index_;
                    int e = peek_ws();
                    if (e == '}') fail_peek("trailing comma");
                    if (e == -1) fail_peek("EOF while parsing a value");
                    if (e != '"') fail_peek("key must be a string");
                    ++index_;
                    parse_string_body();
                    colon();
                    break;
                }
                if (d == -1) fail_peek("EOF while parsing an object");
                fail_peek("expected `,` or `}`");
            }
        }
    }
}

void Reader::finish() {
    if (peek_ws() != -1) fail_peek("trailing characters");
}

std::string expected_keys(std::span<const Field> fields) {
    auto q = [](std::string_view k) { return "`" + std::string(k) + "`"; };
    if (fields.empty()) return "no fields";
    if (fields.size() == 1) return q(fields[0].name);
    if (fields.size() == 2) return q(fields[0].name) + " or " + q(fields[1].name);
    std::string out = "one of ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += q(fields[i].name);
    }
    return out;
}

std::optional<ReadError> read_text(std::string_view text, const std::function<void(Reader&)>& body) {
    Reader reader(text);
    if (!valid_utf8(text)) {
        ReadError e;
        e.message = "invalid unicode code point";
        return e;
    }
    try {
        body(reader);
        reader.finish();
    } catch (const Failure& f) {
        return reader.error_of(f);
    }
    return std::nullopt;
}

}  // namespace quillmere_net::json
