// The core's one-pass JSON record reader: every record the core receives as text (node and
// daemon configuration, grant book requests, grants files) is read straight into its record
// with the same syntax rules, refusals and " at line L column C" positions.
// Pure functions of their input; any number may run at once on any threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere_net::json {

// A reading error: what was wrong and where (lines from 1, columns in bytes from 1; 0 when
// nothing of the line was read).
struct ReadError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    // "<message> at line L column C".
    std::string text() const;
};

// A whole record or the error that stopped its reading.
template <class T>
struct Read {
    std::optional<T> value;
    ReadError error;

    bool ok() const { return value.has_value(); }
};

class Reader;

// One key of a record: its name, whether a record without it is refused, and how its value is
// read into the record being filled.
struct Field {
    std::string_view name;
    bool required = false;
    std::function<void(Reader&)> read;
};

// How a record treats keys outside its table.
enum class Unknown { skip, refuse };

// Thrown by the value readers below and caught by `read_text`; it never leaves this module's
// entry points. `positioned` is false for errors that take the place where their record ends.
struct Failure {
    std::string message;
    bool positioned = false;
    std::size_t index = 0;
};

// The cursor over one text. Its value readers throw `Failure`; use them only inside the
// callback of `read_text`.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips whitespace and gives the next byte without taking it, or -1 at the end.
    int peek_ws();

    // Values by type. Each refuses a value of another JSON type with "invalid type: ...".
    std::string string();
    bool boolean();
    // An unsigned integer of at most `max`; `type` names it in refusals ("u16", "u64", "usize").
    std::uint64_t unsigned_int(std::uint64_t max, std::string_view type);
    // Takes a JSON null when one comes next (for keys that read null as absent).
    bool null();
    // A socket address text: dotted IPv4 or bracketed IPv6, then a colon and the port.
    std::string address();
    // A JSON array; `element` reads one element at a time.
    void list(const std::function<void(Reader&)>& element);
    // A JSON object as a map; `entry` reads the value of each key (keys may repeat).
    void map(const std::function<void(Reader&, std::string key)>& entry);
    // A record in its object or array form.
    void record(std::string_view name, std::span<const Field> fields, Unknown unknown);
    // Scans one value of any form and drops it (no nesting limit).
    void skip();

    // Refusals raised by the caller while reading a value. `invalid` takes the place of the
    // value just read; `custom` takes the place where the enclosing record ends.
    [[noreturn]] void fail_here(std::string message) const;
    [[noreturn]] void fail_custom(std::string message) const;
    [[noreturn]] void fail_peek(std::string message) const;

    // Where the cursor stands, and a way back there (to read one value in two ways).
    std::size_t mark() const { return index_; }
    void rewind(std::size_t at) { index_ = at; }

    // Refuses anything but whitespace after the record.
    void finish();

    ReadError error_of(const Failure& failure) const;

private:
    friend class ValueParser;
    struct Number {
        enum Kind { unsigned_, negative, floating } kind = unsigned_;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    void enter();
    void leave() { ++remaining_depth_; }
    std::string parse_string_body();  // after the opening quote
    Number parse_number();
    void parse_ident(std::string_view rest);
    [[noreturn]] void invalid_type(std::string_view expected);
    void colon();
    void end_seq();
    // Steps over the comma before a list or object item (none before the first) and answers the
    // item's first character; refuses a missing or trailing comma and an early end of text.
    int item_start(int c, bool& first, char close);
    // Points a failure from inside a list or object at where reading stopped, past the closing
    // bracket when that comes next.
    void place_failure(Failure& f, char close);
    void object_loop(const std::function<void(std::string key)>& key_seen);
    std::string describe_number(const Number& n) const;

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = 128;
};

// Runs `body` over the whole text and refuses trailing characters; gives the error of the first
// problem met.
std::optional<ReadError> read_text(std::string_view text, const std::function<void(Reader&)>& body);

// The list of keys after ", expected " in a refusal of an outside key.
std::string expected_keys(std::span<const Field> fields);

// Builds a field with a reader callback.
inline Field field(std::string_view name, bool required, std::function<void(Reader&)> read) {
    return Field{name, required, std::move(read)};
}

}  // namespace quillmere_net::json
