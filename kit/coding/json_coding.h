// Typed JSON coding of the session protocol: a Writer and a Reader over one JSON value, the
// coding path and error kinds of a refusal, and the generic rules every message and payload type
// shares (records with optional fields, string enumerations, enumeration cases with payloads).
// The JSON library stays behind this header. Writing and reading keep no state between calls;
// any thread.
//
// How a type takes part:
//  - a record declares `static constexpr std::string_view codingName` and
//    `static constexpr auto codingFields()` returning a fieldList(...) of coding::field(...)
//    entries; its JSON form, equality and text form then follow from that list;
//  - a string enumeration specialises EnumNames<T> with the raw strings in case order;
//  - anything else specialises Coding<T> and, for the text form, offers describe(std::string&, T)
//    found by argument-dependent lookup.
#pragma once

#include <concepts>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kit/coding/date.h"
#include "kit/coding/expected.h"
#include "kit/coding/uuid.h"

namespace qm::coding {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The one error text that belongs to the format: an enumeration object that names no case, or
// more than one.
inline constexpr std::string_view invalidKeyCountText = "Invalid number of keys found, expected one.";

enum class ErrorKind {
    typeMismatch,   // a value of the wrong JSON kind
    keyNotFound,    // a required member is missing
    valueNotFound,  // a required value is null
    dataCorrupted,  // not JSON, or a value of the right kind that the field cannot hold
    invalidValue,   // writing: a value that has no JSON form (a non-finite number)
};

std::string_view errorKindName(ErrorKind kind);

using PathElement = std::variant<std::string, std::size_t>;

struct CodingError {
    ErrorKind kind = ErrorKind::dataCorrupted;
    std::vector<PathElement> path;  // member names from the top down, array positions as numbers
    std::string description;

    std::string pathText() const;  // welcome.displays[0].pixelWidth
    std::string text() const;      // kind, path and description in one line
    friend bool operator==(const CodingError&, const CodingError&) = default;
};

struct WriteState;
struct ReadState;

// A cursor on one JSON value under construction. Cheap to copy; valid while its WriteSession
// lives. After the first failure every further call does nothing. A child writer (member,
// element) must be finished before the next sibling is started.
class Writer {
public:
    void boolean(bool value);
    void unsignedInteger(std::uint64_t value);
    void signedInteger(std::int64_t value);
    void number(double value);  // fails with invalidValue when not finite
    void string(std::string_view text);
    void date(Date value);
    void bytes(ByteView value);
    void uuid(const Uuid& value);
    void emptyObject();
    void emptyArray();
    void null();
    // A JSON value given as text, kept as it is (an opaque member); fails on text that is not
    // exactly one JSON value.
    void json(ByteView text);
    Writer member(std::string_view key);  // makes this value an object if it is not one yet
    Writer element();                     // makes this value an array if it is not one yet
    // An enumeration case with a payload: an object whose only member is the case name. Returns
    // the payload object, initially empty.
    Writer enumCase(std::string_view caseName);

    void fail(ErrorKind kind, std::string description);
    bool failed() const;

    template <class T>
    void put(std::string_view key, const T& value);
    template <class T>
    void put(std::string_view key, const std::optional<T>& value);  // absent: left out

private:
    friend class WriteSession;
    Writer(void* node, WriteState* state, std::vector<PathElement> path)
        : node_(node), state_(state), path_(std::move(path)) {}
    void* node_;
    WriteState* state_;
    std::vector<PathElement> path_;
};

// Owns one JSON document being written.
class WriteSession {
public:
    WriteSession();
    ~WriteSession();
    WriteSession(const WriteSession&) = delete;
    WriteSession& operator=(const WriteSession&) = delete;

    Writer root();
    // Compact UTF-8 text, or the first failure. Text that is not valid UTF-8 is an invalid value.
    Expected<Bytes, CodingError> finish();

private:
    WriteState* state_;
};

// A cursor on one received JSON value. Cheap to copy; valid while its ReadSession lives. The
// first refusal is kept; after it every call returns a default value and changes nothing.
class Reader {
public:
    bool failed() const;
    void fail(ErrorKind kind, std::string description);

    bool isNull() const;
    bool isObject() const;
    // Refuses anything but an object: null as value not found, the rest as a type mismatch.
    bool expectObject();
    // A required member: missing is key not found, null is value not found.
    Reader member(std::string_view key);
    // An optional member: missing or null gives nothing.
    std::optional<Reader> optionalMember(std::string_view key);
    bool hasMember(std::string_view key) const;
    // Refuses anything but an object; gives its member names.
    std::vector<std::string> memberNames();
    // Refuses anything but an array; gives its length.
    std::size_t arraySize();
    Reader element(std::size_t index);

    bool boolean();
    std::uint64_t unsignedInteger(std::uint64_t max);
    std::int64_t signedInteger(std::int64_t min, std::int64_t max);
    double number();
    std::string string();
    Date date();
    Bytes bytes();
    Uuid uuid();
    // This value (of any kind) as compact JSON text.
    Bytes json();
    // An enumeration case with a payload: this value must be an object holding exactly one member
    // named by one of `caseNames` (exact comparison; other members ignored), else a type mismatch
    // with invalidKeyCountText. The case's value must be an object. Gives the case's index and a
    // reader on its payload object.
    std::optional<std::pair<std::size_t, Reader>> enumCase(std::span<const std::string_view> caseNames);

    template <class T>
    T get(std::string_view key);
    template <class T>
    std::optional<T> getOptional(std::string_view key);

private:
    friend class ReadSession;
    Reader(const void* node, ReadState* state, std::vector<PathElement> path)
        : node_(node), state_(state), path_(std::move(path)) {}
    Reader dead() const { return Reader(nullptr, state_, path_); }
    void failWrongKind(std::string_view expected);
    const void* node_;
    ReadState* state_;
    std::vector<PathElement> path_;
};

// Owns one parsed JSON document. Text that is not exactly one JSON value (whitespace aside) is
// refused as corrupted data; the root reader then reports that refusal.
class ReadSession {
public:
    explicit ReadSession(ByteView text);
    ~ReadSession();
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;

    Reader root();
    bool failed() const;
    const CodingError& error() const;

private:
    ReadState* state_;
};

// ---- Coding of values -------------------------------------------------------------------------

template <class T, class = void>
struct Coding;  // static void write(Writer&, const T&); static T read(Reader&);

template <class T>
struct EnumNames;  // static constexpr std::array<std::string_view, N> names, in case order

template <class T>
concept StringEnum = requires { EnumNames<T>::names; };

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
    return {key, member};
}

// The fields of a record, in order, as its codingFields() returns them (fieldList(QM_FIELD(...),
// ...)). A plain aggregate: a std::tuple of the fields took the compiler seconds to build in every
// file that includes a few dozen records.
template <class... F>
struct FieldList;
template <>
struct FieldList<> {
    static constexpr std::size_t size = 0;
    template <class Fn>
    constexpr void forEach(Fn&&) const {}
    template <class Fn>
    constexpr bool all(Fn&&) const {
        return true;
    }
};
template <class F, class... R>
struct FieldList<F, R...> {
    static constexpr std::size_t size = 1 + sizeof...(R);
    F first;
    FieldList<R...> rest;

    template <class Fn>
    constexpr void forEach(Fn&& fn) const {
        fn(first);
        rest.forEach(fn);
    }
    // Whether fn holds for every field, asking in order up to the first that fails.
    template <class Fn>
    constexpr bool all(Fn&& fn) const {
        return fn(first) && rest.all(fn);
    }
};
constexpr FieldList<> fieldList() { return {}; }
template <class F, class... R>
constexpr FieldList<F, R...> fieldList(F first, R... rest) {
    return {first, fieldList(rest...)};
}

template <class T>
concept Record = requires {
    T::codingFields();
    T::codingName;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <StringEnum T>
std::string_view enumName(T value) {
    return EnumNames<T>::names[static_cast<std::size_t>(value)];
}

template <StringEnum T>
std::optional<T> enumFromName(std::string_view name) {
    const auto& names = EnumNames<T>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<T>(i);
    return std::nullopt;
}

template <>
struct Coding<bool> {
    static void write(Writer& w, bool v) { w.boolean(v); }
    static bool read(Reader& r) { return r.boolean(); }
};

template <class T>
struct Coding<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static void write(Writer& w, T v) {
        if constexpr (std::is_unsigned_v<T>) w.unsignedInteger(v);
        else w.signedInteger(v);
    }
    static T read(Reader& r) {
        if constexpr (std::is_unsigned_v<T>) return static_cast<T>(r.unsignedInteger(std::numeric_limits<T>::max()));
        else return static_cast<T>(r.signedInteger(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
};

template <>
struct Coding<double> {
    static void write(Writer& w, double v) { w.number(v); }
    static double read(Reader& r) { return r.number(); }
};

template <>
struct Coding<std::string> {
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static std::string read(Reader& r) { return r.string(); }
};

template <>
struct Coding<Date> {
    static void write(Writer& w, Date v) { w.date(v); }
    static Date read(Reader& r) { return r.date(); }
};

template <>
struct Coding<Uuid> {
    static void write(Writer& w, const Uuid& v) { w.uuid(v); }
    static Uuid read(Reader& r) { return r.uuid(); }
};

template <>
struct Coding<Bytes> {
    static void write(Writer& w, const Bytes& v) { w.bytes(v); }
    static Bytes read(Reader& r) { return r.bytes(); }
};

template <class T>
struct Coding<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
    static void write(Writer& w, const std::vector<T>& v) {
        w.emptyArray();
        for (const auto& item : v) {
            Writer e = w.element();
            Coding<T>::write(e, item);
        }
    }
    static std::vector<T> read(Reader& r) {
        std::size_t n = r.arraySize();
        std::vector<T> out;
        out.reserve(n);
        for (std::size_t i = 0; i < n && !r.failed(); ++i) {
            Reader e = r.element(i);
            out.push_back(Coding<T>::read(e));
        }
        return out;
    }
};

// A map keyed by text is a JSON object with one member per key.
template <class V>
struct Coding<std::map<std::string, V>> {
    static void write(Writer& w, const std::map<std::string, V>& v) {
        w.emptyObject();
        for (const auto& [key, value] : v) w.put(key, value);
    }
    static std::map<std::string, V> read(Reader& r) {
        std::map<std::string, V> out;
        for (const std::string& key : r.memberNames()) {
            if (r.failed()) break;
            out[key] = r.template get<V>(key);
        }
        return out;
    }
};

// A map keyed by byte strings is a flat array that alternates key and value. An array of odd
// length is refused; a later pair with the same key replaces an earlier one.
template <class V>
struct Coding<std::map<Bytes, V>> {
    static void write(Writer& w, const std::map<Bytes, V>& v) {
        w.emptyArray();
        for (const auto& [key, value] : v) {
            Writer k = w.element();
            k.bytes(key);
            Writer e = w.element();
            Coding<V>::write(e, value);
        }
    }
    static std::map<Bytes, V> read(Reader& r) {
        std::map<Bytes, V> out;
        const std::size_t n = r.arraySize();
        if (r.failed()) return out;
        if (n % 2 != 0) {
            r.fail(ErrorKind::dataCorrupted, "Expected an even number of elements: keys alternating with values.");
            return out;
        }
        for (std::size_t i = 0; i < n && !r.failed(); i += 2) {
            Reader k = r.element(i);
            Bytes key = k.bytes();
            Reader e = r.element(i + 1);
            V value = Coding<V>::read(e);
            if (r.failed()) break;
            out.insert_or_assign(std::move(key), std::move(value));
        }
        return out;
    }
};

// A set is an array in no particular order; repeats read as one.
template <class T>
struct Coding<std::set<T>> {
    static void write(Writer& w, const std::set<T>& v) {
        w.emptyArray();
        for (const auto& item : v) {
            Writer e = w.element();
            Coding<T>::write(e, item);
        }
    }
    static std::set<T> read(Reader& r) {
        std::set<T> out;
        const std::size_t n = r.arraySize();
        for (std::size_t i = 0; i < n && !r.failed(); ++i) {
            Reader e = r.element(i);
            T value = Coding<T>::read(e);
            if (r.failed()) break;
            out.insert(std::move(value));
        }
        return out;
    }
};

template <StringEnum T>
struct Coding<T> {
    static void write(Writer& w, T v) { w.string(enumName(v)); }
    static T read(Reader& r) {
        std::string text = r.string();
        if (r.failed()) return T{};
        if (auto v = enumFromName<T>(text)) return *v;
        r.fail(ErrorKind::dataCorrupted, "Cannot initialize from invalid value " + text);
        return T{};
    }
};

template <class T>
void writeFields(Writer& w, const T& value) {
    w.emptyObject();
    T::codingFields().forEach([&](const auto& f) { w.put(f.key, value.*(f.member)); });
}

template <class T>
void readFields(Reader& r, T& out) {
    if (!r.expectObject()) return;
    auto readOne = [&](const auto& fd) {
        using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
        if (r.failed()) return;
        if constexpr (IsOptional<M>::value) out.*(fd.member) = r.template getOptional<typename M::value_type>(fd.key);
        else out.*(fd.member) = r.template get<M>(fd.key);
    };
    T::codingFields().forEach(readOne);
}

template <Record T>
struct Coding<T> {
    static void write(Writer& w, const T& v) { writeFields(w, v); }
    static T read(Reader& r) {
        T out{};
        readFields(r, out);
        return out;
    }
};

template <class T>
void Writer::put(std::string_view key, const T& value) {
    if (failed()) return;
    Writer m = member(key);
    Coding<T>::write(m, value);
}

template <class T>
void Writer::put(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, *value);
}

template <class T>
T Reader::get(std::string_view key) {
    if (failed()) return T{};
    Reader m = member(key);
    if (m.failed()) return T{};
    return Coding<T>::read(m);
}

template <class T>
std::optional<T> Reader::getOptional(std::string_view key) {
    if (failed()) return std::nullopt;
    auto m = optionalMember(key);
    if (!m) return std::nullopt;
    T value = Coding<T>::read(*m);
    if (failed()) return std::nullopt;
    return value;
}

// The whole value as one compact JSON text.
template <class T>
Expected<Bytes, CodingError> encode(const T& value) {
    WriteSession session;
    Writer w = session.root();
    Coding<T>::write(w, value);
    return session.finish();
}

// One value from one JSON text; the first refusal, with its path, otherwise.
template <class T>
Expected<T, CodingError> decode(ByteView text) {
    ReadSession session(text);
    if (session.failed()) return unexpected(session.error());
    Reader r = session.root();
    T value = Coding<T>::read(r);
    if (session.failed()) return unexpected(session.error());
    return value;
}

// ---- Equality ---------------------------------------------------------------------------------

// Texts are equal when they are canonically equivalent (they differ at most in normalisation).
bool canonicallyEqual(std::string_view a, std::string_view b);

template <class T>
bool equalValues(const T& a, const T& b);

template <class T>
bool recordsEqual(const T& a, const T& b) {
    return T::codingFields().all([&](const auto& f) { return equalValues(a.*(f.member), b.*(f.member)); });
}

template <class T>
bool equalValues(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, std::string>) {
        return canonicallyEqual(a, b);
    } else if constexpr (IsOptional<T>::value) {
        if (a.has_value() != b.has_value()) return false;
        return !a.has_value() || equalValues(*a, *b);
    } else if constexpr (IsVector<T>::value && !std::is_same_v<T, Bytes>) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!equalValues(a[i], b[i])) return false;
        return true;
    } else if constexpr (Record<T>) {
        return recordsEqual(a, b);
    } else {
        return a == b;  // integers, booleans, floats (NaN unequal, 0.0 == -0.0), bytes, dates, ids
    }
}

// ---- Hashing ----------------------------------------------------------------------------------
// Consistent with equalValues: texts hash by their canonical decomposition, 0.0 like -0.0.

std::size_t canonicalHash(std::string_view text);

inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

template <class T>
void hashValue(std::size_t& seed, const T& value);

template <class T>
std::size_t recordHash(const T& value) {
    std::size_t seed = 0;
    T::codingFields().forEach([&](const auto& f) { hashValue(seed, value.*(f.member)); });
    return seed;
}

template <class T>
void hashValue(std::size_t& seed, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        hashCombine(seed, canonicalHash(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        hashCombine(seed, std::hash<T>{}(value == 0 ? T(0) : value));
    } else if constexpr (std::is_same_v<T, Date>) {
        hashValue(seed, value.secondsSinceReference);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        for (auto b : value.bytes) hashCombine(seed, b);
    } else if constexpr (IsOptional<T>::value) {
        hashCombine(seed, value.has_value());
        if (value) hashValue(seed, *value);
    } else if constexpr (IsVector<T>::value) {
        hashCombine(seed, value.size());
        for (const auto& item : value) hashValue(seed, item);
    } else if constexpr (Record<T>) {
        hashCombine(seed, recordHash(value));
    } else {
        hashCombine(seed, std::hash<T>{}(value));
    }
}

// ---- Text form --------------------------------------------------------------------------------
// One-line diagnostic text: records as Name(label: value, ...), unlabelled fields ("_0") as the
// value alone, texts in double quotes, byte strings as their length.

void describeText(std::string& out, std::string_view text);
void describeNumber(std::string& out, double value);

template <class T>
void describeValue(std::string& out, const T& value);

template <class T>
void describeFields(std::string& out, const T& value) {
    bool first = true;
    auto one = [&](const auto& fd) {
        if (!first) out += ", ";
        first = false;
        if (fd.key.empty() || fd.key[0] != '_') {
            out += fd.key;
            out += ": ";
        }
        describeValue(out, value.*(fd.member));
    };
    T::codingFields().forEach(one);
}

template <class T>
void describeValue(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        describeText(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        describeNumber(out, value);
    } else if constexpr (std::is_same_v<T, Date>) {
        out += "Date(";
        describeNumber(out, value.secondsSinceReference);
        out += ")";
    } else if constexpr (std::is_same_v<T, Uuid>) {
        out += value.text();
    } else if constexpr (std::is_same_v<T, Bytes>) {
        out += std::to_string(value.size()) + " bytes";
    } else if constexpr (IsOptional<T>::value) {
        if (value) describeValue(out, *value);
        else out += "nil";
    } else if constexpr (IsVector<T>::value) {
        out += "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ", ";
            describeValue(out, value[i]);
        }
        out += "]";
    } else if constexpr (StringEnum<T>) {
        out += enumName(value);
    } else if constexpr (Record<T>) {
        out += T::codingName;
        out += "(";
        describeFields(out, value);
        out += ")";
    } else {
        describe(out, value);  // the type's own text form, found by argument-dependent lookup
    }
}

}  // namespace qm::coding

// Records hash through their field lists, like their equality.
template <class T>
    requires qm::coding::Record<T>
struct std::hash<T> {
    std::size_t operator()(const T& value) const { return qm::coding::recordHash(value); }
};

// Declares ==, != for a record through its field list, so that texts compare by canonical
// equivalence everywhere. A template, so that only files comparing the record compile the
// comparison.
#define QM_RECORD_EQUALITY(Type)                                                                  \
    template <std::same_as<Type> Same>                                                            \
    friend bool operator==(const Same& a, const Same& b) {                                        \
        return ::qm::coding::recordsEqual(a, b);                                                  \
    }

// Inside a record: `using Self = Type;` then QM_FIELD("key", member) entries in codingFields().
#define QM_FIELD(key, member) ::qm::coding::field(key, &Self::member)
