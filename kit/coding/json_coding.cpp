#include "kit/coding/json_coding.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "kit/coding/base64.h"
#include "kit/coding/wipe.h"
#include "platform/crypto/digests.h"

namespace qm::coding {

using Json = nlohmann::json;

struct WriteState {
    Json document;
    std::optional<CodingError> error;
};

struct ReadState {
    Json document;
    std::optional<CodingError> error;
};

std::string_view errorKindName(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::typeMismatch: return "typeMismatch";
    case ErrorKind::keyNotFound: return "keyNotFound";
    case ErrorKind::valueNotFound: return "valueNotFound";
    case ErrorKind::dataCorrupted: return "dataCorrupted";
    case ErrorKind::invalidValue: return "invalidValue";
    }
    return "unknown";
}

std::string CodingError::pathText() const {
    std::string out;
    for (const auto& element : path) {
        if (const auto* key = std::get_if<std::string>(&element)) {
            if (!out.empty()) out += '.';
            out += *key;
        } else {
            out += '[' + std::to_string(std::get<std::size_t>(element)) + ']';
        }
    }
    return out;
}

std::string CodingError::text() const {
    std::string out(errorKindName(kind));
    out += " at '" + pathText() + "': " + description;
    return out;
}

namespace {
// Messages carry passwords, keys and tokens; the parsed or built document is wiped before its
// memory goes back, whatever it held.
void wipeDocument(Json& root) {
    std::vector<Json*> pending{&root};
    while (!pending.empty()) {
        Json* j = pending.back();
        pending.pop_back();
        if (j->is_string()) {
            wipeSecret(j->get_ref<std::string&>());
        } else if (j->is_structured()) {
            for (auto& child : *j) pending.push_back(&child);
        }
    }
}
}  // namespace

// ---- Writer -----------------------------------------------------------------------------------

namespace {
Json& node(void* p) { return *static_cast<Json*>(p); }
const Json& node(const void* p) { return *static_cast<const Json*>(p); }

std::vector<PathElement> extended(const std::vector<PathElement>& path, PathElement next) {
    std::vector<PathElement> out = path;
    out.push_back(std::move(next));
    return out;
}
}  // namespace

bool Writer::failed() const { return state_->error.has_value(); }

void Writer::fail(ErrorKind kind, std::string description) {
    if (!failed()) state_->error = CodingError{kind, path_, std::move(description)};
}

void Writer::boolean(bool value) {
    if (!failed()) node(node_) = value;
}
void Writer::unsignedInteger(std::uint64_t value) {
    if (!failed()) node(node_) = value;
}
void Writer::signedInteger(std::int64_t value) {
    if (!failed()) node(node_) = value;
}
void Writer::number(double value) {
    if (failed()) return;
    if (!std::isfinite(value)) {
        fail(ErrorKind::invalidValue, "Unable to encode a non-finite number in JSON.");
        return;
    }
    node(node_) = value;
}
void Writer::string(std::string_view text) {
    if (!failed()) node(node_) = std::string(text);
}
void Writer::date(Date value) { number(value.secondsSinceReference); }
void Writer::bytes(ByteView value) { string(base64Encode(value)); }
void Writer::uuid(const Uuid& value) { string(value.text()); }

void Writer::emptyObject() {
    if (!failed() && !node(node_).is_object()) node(node_) = Json::object();
}
void Writer::emptyArray() {
    if (!failed() && !node(node_).is_array()) node(node_) = Json::array();
}

void Writer::null() {
    if (!failed()) node(node_) = nullptr;
}

void Writer::json(ByteView text) {
    if (failed()) return;
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) {
        fail(ErrorKind::invalidValue, "The kept JSON value is not valid JSON.");
        return;
    }
    node(node_) = std::move(parsed);
}

Writer Writer::member(std::string_view key) {
    emptyObject();
    if (failed()) return *this;
    Json& child = node(node_)[std::string(key)];
    return Writer(&child, state_, extended(path_, std::string(key)));
}

Writer Writer::element() {
    emptyArray();
    if (failed()) return *this;
    Json& array = node(node_);
    array.push_back(nullptr);
    return Writer(&array.back(), state_, extended(path_, array.size() - 1));
}

Writer Writer::enumCase(std::string_view caseName) {
    if (failed()) return *this;
    node(node_) = Json::object();
    Writer payload = member(caseName);
    payload.emptyObject();
    return payload;
}

WriteSession::WriteSession() : state_(new WriteState) {}
WriteSession::~WriteSession() {
    wipeDocument(state_->document);
    delete state_;
}

Writer WriteSession::root() { return Writer(&state_->document, state_, {}); }

namespace {

// A text that goes out as it is between quotes: printable ASCII without a quote or a backslash
// (Base64, identifiers, most names). Anything else takes the library's escaping.
bool plainText(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

// The most bytes a text takes written: each byte escaped as \u00XX at worst.
std::size_t textBound(const std::string& text) { return text.size() * 6 + 2; }

std::size_t writtenBound(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        std::size_t n = 2;
        for (const auto& [key, member] : value.items()) n += textBound(key) + 2 + writtenBound(member);
        return n;
    }
    case Json::value_t::array: {
        std::size_t n = 2;
        for (const auto& element : value) n += writtenBound(element) + 1;
        return n;
    }
    case Json::value_t::string: return textBound(value.get_ref<const std::string&>());
    default: return 32;  // a number, a boolean or null
    }
}

void append(Bytes& out, std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    out.insert(out.end(), p, p + text.size());
}

void appendText(Bytes& out, const std::string& text) {
    if (plainText(text)) {
        out.push_back('"');
        append(out, text);
        out.push_back('"');
        return;
    }
    std::string escaped = Json(text).dump();  // throws on text that is not UTF-8
    append(out, escaped);
    wipeSecret(escaped);
}

// The document's compact text, the same bytes as the library's dump(), written into `out` in
// one pass: a long Base64 text is copied, not escaped byte by byte.
void writeCompact(Bytes& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out.push_back(',');
            first = false;
            appendText(out, key);
            out.push_back(':');
            writeCompact(out, member);
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            writeCompact(out, element);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::string: return appendText(out, value.get_ref<const std::string&>());
    default: return append(out, value.dump());
    }
}

}  // namespace

Expected<Bytes, CodingError> WriteSession::finish() {
    if (state_->error) return unexpected(*state_->error);
    // Room for the whole text from the start: the buffer never moves, so no copy of a secret is
    // left behind in memory given back.
    Bytes out;
    out.reserve(writtenBound(state_->document));
    try {
        writeCompact(out, state_->document);
    } catch (const Json::exception&) {
        wipeSecret(out);
        return unexpected(CodingError{ErrorKind::invalidValue, {}, "A text is not valid UTF-8."});
    }
    return out;
}

// ---- Reader -----------------------------------------------------------------------------------

ReadSession::ReadSession(ByteView text) : state_(new ReadState) {
    const char* begin = reinterpret_cast<const char*>(text.data());
    try {
        state_->document = Json::parse(begin, begin + text.size(), nullptr, false);
    } catch (const Json::exception&) {
        // Refusals come back as a discarded value; this only guards the reader's own limits.
        state_->document = Json(Json::value_t::discarded);
    }
    if (state_->document.is_discarded())
        state_->error = CodingError{ErrorKind::dataCorrupted, {}, "The given data was not valid JSON."};
}

ReadSession::~ReadSession() {
    wipeDocument(state_->document);
    delete state_;
}

Reader ReadSession::root() {
    return Reader(failed() ? nullptr : &state_->document, state_, {});
}
bool ReadSession::failed() const { return state_->error.has_value(); }
const CodingError& ReadSession::error() const { return *state_->error; }

bool Reader::failed() const { return state_->error.has_value() || node_ == nullptr; }

void Reader::fail(ErrorKind kind, std::string description) {
    if (!state_->error) state_->error = CodingError{kind, path_, std::move(description)};
}

void Reader::failWrongKind(std::string_view expected) {
    if (node(node_).is_null()) fail(ErrorKind::valueNotFound, "Expected " + std::string(expected) + " but found null instead.");
    else fail(ErrorKind::typeMismatch, "Expected to decode " + std::string(expected) + " but found " + node(node_).type_name() + " instead.");
}

bool Reader::isNull() const { return !failed() && node(node_).is_null(); }
bool Reader::isObject() const { return !failed() && node(node_).is_object(); }

bool Reader::expectObject() {
    if (failed()) return false;
    if (node(node_).is_object()) return true;
    failWrongKind("a keyed container");
    return false;
}

bool Reader::hasMember(std::string_view key) const {
    if (!isObject()) return false;
    return node(node_).find(key) != node(node_).end();
}

Bytes Reader::json() {
    if (failed()) return {};
    const std::string text = node(node_).dump(-1, ' ', false, Json::error_handler_t::replace);
    return Bytes(text.begin(), text.end());
}

std::vector<std::string> Reader::memberNames() {
    std::vector<std::string> names;
    if (!expectObject()) return names;
    for (auto it = node(node_).begin(); it != node(node_).end(); ++it) names.push_back(it.key());
    return names;
}

Reader Reader::member(std::string_view key) {
    if (!expectObject()) return dead();
    const Json& object = node(node_);
    auto it = object.find(key);
    auto path = extended(path_, std::string(key));
    if (it == object.end()) {
        Reader(nullptr, state_, std::move(path)).fail(ErrorKind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
        return dead();
    }
    if (it->is_null()) {
        Reader(nullptr, state_, std::move(path)).fail(ErrorKind::valueNotFound, "Expected a value but found null instead.");
        return dead();
    }
    return Reader(&*it, state_, std::move(path));
}

std::optional<Reader> Reader::optionalMember(std::string_view key) {
    if (!expectObject()) return std::nullopt;
    const Json& object = node(node_);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return Reader(&*it, state_, extended(path_, std::string(key)));
}

std::size_t Reader::arraySize() {
    if (failed()) return 0;
    if (!node(node_).is_array()) {
        failWrongKind("an unkeyed container");
        return 0;
    }
    return node(node_).size();
}

Reader Reader::element(std::size_t index) {
    if (failed() || !node(node_).is_array() || index >= node(node_).size()) return dead();
    return Reader(&node(node_)[index], state_, extended(path_, index));
}

bool Reader::boolean() {
    if (failed()) return false;
    if (!node(node_).is_boolean()) {
        failWrongKind("Bool");
        return false;
    }
    return node(node_).get<bool>();
}

namespace {
constexpr double twoTo64 = 18446744073709551616.0;
constexpr double twoTo63 = 9223372036854775808.0;
}  // namespace

std::uint64_t Reader::unsignedInteger(std::uint64_t max) {
    if (failed()) return 0;
    const Json& j = node(node_);
    auto outOfRange = [&] {
        fail(ErrorKind::dataCorrupted, "Parsed JSON number " + j.dump() + " does not fit.");
        return std::uint64_t{0};
    };
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        return v <= max ? v : outOfRange();
    }
    if (j.is_number_integer()) {
        auto v = j.get<std::int64_t>();
        return v >= 0 && static_cast<std::uint64_t>(v) <= max ? static_cast<std::uint64_t>(v) : outOfRange();
    }
    if (j.is_number_float()) {
        double d = j.get<double>();
        if (!(d >= 0) || d >= twoTo64 || std::trunc(d) != d) return outOfRange();
        auto v = static_cast<std::uint64_t>(d);
        return v <= max ? v : outOfRange();
    }
    failWrongKind("an integer");
    return 0;
}

std::int64_t Reader::signedInteger(std::int64_t min, std::int64_t max) {
    if (failed()) return 0;
    const Json& j = node(node_);
    auto outOfRange = [&] {
        fail(ErrorKind::dataCorrupted, "Parsed JSON number " + j.dump() + " does not fit.");
        return std::int64_t{0};
    };
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(max) ? static_cast<std::int64_t>(v) : outOfRange();
    }
    if (j.is_number_integer()) {
        auto v = j.get<std::int64_t>();
        return v >= min && v <= max ? v : outOfRange();
    }
    if (j.is_number_float()) {
        double d = j.get<double>();
        if (!(d >= -twoTo63) || d >= twoTo63 || std::trunc(d) != d) return outOfRange();
        auto v = static_cast<std::int64_t>(d);
        return v >= min && v <= max ? v : outOfRange();
    }
    failWrongKind("an integer");
    return 0;
}

double Reader::number() {
    if (failed()) return 0;
    if (!node(node_).is_number()) {
        failWrongKind("Double");
        return 0;
    }
    return node(node_).get<double>();
}

std::string Reader::string() {
    if (failed()) return {};
    if (!node(node_).is_string()) {
        failWrongKind("String");
        return {};
    }
    return node(node_).get<std::string>();
}

Date Reader::date() { return Date{number()}; }

Bytes Reader::bytes() {
    std::string text = string();
    if (failed()) return {};
    auto decoded = base64Decode(text);
    if (!decoded) {
        fail(ErrorKind::dataCorrupted, "Encountered Data is not valid Base64.");
        return {};
    }
    return std::move(*decoded);
}

Uuid Reader::uuid() {
    std::string text = string();
    if (failed()) return {};
    auto parsed = Uuid::parse(text);
    if (!parsed) {
        fail(ErrorKind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
        return {};
    }
    return *parsed;
}

std::optional<std::pair<std::size_t, Reader>> Reader::enumCase(std::span<const std::string_view> caseNames) {
    if (!expectObject()) return std::nullopt;
    const Json& object = node(node_);
    std::size_t found = caseNames.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < caseNames.size(); ++i) {
        if (object.find(caseNames[i]) != object.end()) {
            found = i;
            ++count;
        }
    }
    if (count != 1) {
        fail(ErrorKind::typeMismatch, std::string(invalidKeyCountText));
        return std::nullopt;
    }
    const Json& payload = *object.find(caseNames[found]);
    Reader inner(&payload, state_, extended(path_, std::string(caseNames[found])));
    if (!inner.expectObject()) return std::nullopt;
    return std::make_pair(found, inner);
}

// ---- Text form --------------------------------------------------------------------------------

void describeText(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\u00";
            crypto::append_hex_lower(out, static_cast<std::uint8_t>(c));
        } else {
            out += c;
        }
    }
    out += '"';
}

void describeNumber(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buf[32];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace qm::coding
