// One value of the settings: tagged as bool, integer, real, string, data, array or dictionary,
// so that an absent value, a value of another type and data versus text stay distinct, as they
// were in the platform's user defaults. Plain value; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::settings {

using Data = std::vector<std::uint8_t>;

class Value {
public:
    enum class Kind { boolean, integer, real, string, data, array, dictionary };
    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value, std::less<>>;

    Value() : value_(false) {}
    Value(bool v) : value_(v) {}
    Value(int v) : value_(std::int64_t(v)) {}
    Value(std::int64_t v) : value_(v) {}
    Value(double v) : value_(v) {}
    Value(std::string v) : value_(std::move(v)) {}
    Value(std::string_view v) : value_(std::string(v)) {}
    Value(const char* v) : value_(std::string(v)) {}
    Value(Data v) : value_(std::move(v)) {}
    Value(Array v) : value_(std::move(v)) {}
    Value(Dictionary v) : value_(std::move(v)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // The value when it has that kind, else null.
    const bool* boolean() const { return std::get_if<bool>(&value_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
    const double* real() const { return std::get_if<double>(&value_); }
    const std::string* string() const { return std::get_if<std::string>(&value_); }
    const Data* data() const { return std::get_if<Data>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }

    friend bool operator==(const Value&, const Value&) = default;

private:
    // Index order matches Kind.
    std::variant<bool, std::int64_t, double, std::string, Data, Array, Dictionary> value_;
};

}  // namespace qm::settings
