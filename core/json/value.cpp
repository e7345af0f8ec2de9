#include "core/json/value.h"

namespace quillmere_net::json {

Value::Value() = default;
Value::~Value() = default;

const Value* Value::find(std::string_view key) const {
    for (const auto& [k, v] : members) {
        if (k == key) return &v;
    }
    return nullptr;
}

class ValueParser {
public:
    static Value any(Reader& r, Duplicates duplicates) {
        int c = r.peek_ws();
        Value v;
        switch (c) {
            case -1: r.fail_peek("EOF while parsing a value");
            case 'n': ++r.index_; r.parse_ident("ull"); return v;
            case 't': ++r.index_; r.parse_ident("rue"); v.kind = Value::Kind::boolean; v.boolean = true; return v;
            case 'f': ++r.index_; r.parse_ident("alse"); v.kind = Value::Kind::boolean; return v;
            case '"': ++r.index_; v.kind = Value::Kind::string; v.text = r.parse_string_body(); return v;
            case '[':
                v.kind = Value::Kind::array;
                r.list([&](Reader& rr) { v.items.push_back(any(rr, duplicates)); });
                return v;
            case '{':
                v.kind = Value::Kind::object;
                r.map([&](Reader& rr, std::string key) {
                    Value* seen = const_cast<Value*>(v.find(key));
                    if (seen && duplicates == Duplicates::refuse) rr.fail_here("duplicate key `" + key + "`");
                    Value item = any(rr, duplicates);
                    if (seen) {
                        *seen = std::move(item);
                    } else {
                        v.members.emplace_back(std::move(key), std::move(item));
                    }
                });
                return v;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    auto n = r.parse_number();
                    switch (n.kind) {
                        case Reader::Number::unsigned_: v.kind = Value::Kind::unsigned_int; v.u = n.u; break;
                        case Reader::Number::negative: v.kind = Value::Kind::negative_int; v.i = n.i; break;
                        case Reader::Number::floating: v.kind = Value::Kind::floating; v.f = n.f; break;
                    }
                    return v;
                }
                r.fail_peek("expected value");
        }
    }
};

Read<Value> parse_value(std::string_view text, Duplicates duplicates) {
    Read<Value> out;
    Value v;
    auto err = read_text(text, [&](Reader& r) { v = ValueParser::any(r, duplicates); });
    if (err) {
        out.error = *err;
    } else {
        out.value = std::move(v);
    }
    return out;
}

}  // namespace quillmere_net::json
