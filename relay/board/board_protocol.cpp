/*
 * Turns the body of a board or watch request into a BoardRequest, or into a Refusal that says why
 * not, and writes answers and change messages back as text. A body is first held to its size
 * limit, then read once into a Tape; the fields are looked up there by index and copied out, so
 * the finished request doesn't depend on the tape. Parsing judges form alone: signatures are
 * checked afterwards by proof_holds(), and a ticket's content is left to the caller. No state is
 * kept between calls.
 */
#include "relay/board/board_protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>


#include "constants/relay_labels.h"
#include "platform/crypto/crypto.h"

namespace qm::relay::board {

namespace {


// The longest text read as a zone's ticket (the board's are 38 characters).
constexpr std::size_t max_ticket_text = 128;
// Used only to reserve room in results_json(): a ticket of another length would still be written
// whole, at worst with a reallocation.
constexpr std::size_t ticket_text_bytes = 38;

bool url_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A JSON text read once into a flat list of its values (a tape), so that a request's fields are
// looked up on it without a document of maps and strings being built: each value with where it
// ends and how many it holds, strings (keys too) unescaped one after another in one buffer. The
// reader takes and refuses exactly the texts the JSON library does (RFC 8259 with the library's
// ways: a byte order mark may open the text, a NUL byte where a token may start ends it, a
// number must be finite as a double, strings are checked UTF-8); the fuzz target holds it to
// that.
class Tape {
public:
    // Keys have a type of their own so that add() can tell them from values; each key is followed
    // directly by its value.
    enum class Type : std::uint8_t { null, boolean, number, string, key, object, array };
    // Nodes lie in the order of the text, a container before what it holds. {"a":[1,2]} gives 0
    // object (next 5, count 1), 1 key (next 2), 2 array (next 5, count 2), 3 number (next 4), 4
    // number (next 5). Following `next` therefore steps over a whole subtree without looking into
    // it.
    struct Node {
        Type type;
        // Indices and offsets instead of pointers, since both the list and the buffer may move as
        // they grow. Their 32 bits rely on the size limit that parse() applies before reading.
        std::uint32_t next = 0;   // the index after this value (and, for a container, all it holds)
        std::uint32_t count = 0;  // a container's members (keys of an object)
        std::uint32_t at = 0, size = 0;  // a string's or key's text in the buffer
    };

    // False when the text is not JSON.
    bool read(std::string_view body) {
        // About one value in every dozen bytes of a request: the list seldom grows.
        nodes_.reserve(std::max<std::size_t>(64, body.size() / 12));
        text_.reserve(body.size());
        // These pointers serve only the reading; lookups afterwards use the nodes and the buffer.
        // Neither of those is cleared here, so a Tape reads one text.
        at_ = body.data();
        end_ = body.data() + body.size();
        return read_text();
    }
    const Node& operator[](std::uint32_t index) const { return nodes_[index]; }
    // The view points into the tape's buffer and lasts no longer than the tape. For a value that
    // is neither string nor key it is empty, since `at` and `size` stay 0.
    std::string_view text(std::uint32_t index) const {
        return std::string_view(text_).substr(nodes_[index].at, nodes_[index].size);
    }
    bool is(std::uint32_t index, Type type) const { return nodes_[index].type == type; }
    // The value of an object's member `key`: the last one of that name, as a document keeps it.
    std::optional<std::uint32_t> find(std::uint32_t object, std::string_view key) const {
        std::optional<std::uint32_t> found;
        // `at` stands on a key and at + 1 on its value, whose `next` is the following key.
        // `object` must be an object: in an array these steps would take items for keys. The walk
        // goes on after a match, so that a later member of the same name wins.
        for (std::uint32_t at = object + 1; at < nodes_[object].next; at = nodes_[at + 1].next)
            if (text(at) == key) found = at + 1;
        return found;
    }
    // A container's values in order (an array's items; an object's values, after their keys).
    template <class Each>
    bool each(std::uint32_t container, Each&& visit) const {
        const bool object = is(container, Type::object);
        for (std::uint32_t at = container + 1; at < nodes_[container].next; at = nodes_[at].next) {
            // In an object the walk stands on a key here; one step on is its value, and that
            // value's `next` leads to the next key.
            if (object) ++at;
            // The first false from `visit` ends the walk and becomes the result, which is how
            // callers stop at the first bad item.
            if (!visit(at)) return false;
        }
        return true;
    }
    // An object's members by key, one per key (its last), in the order of their keys' bytes:
    // as a document's map holds them.
    std::vector<std::pair<std::string_view, std::uint32_t>> members(std::uint32_t object) const {
        std::vector<std::pair<std::string_view, std::uint32_t>> out;
        out.reserve(nodes_[object].count);
        for (std::uint32_t at = object + 1; at < nodes_[object].next; at = nodes_[at + 1].next)
            out.emplace_back(text(at), at + 1);
        // The sort must be stable: equal keys then stay in the order of the text, and the last of
        // a run is the last one written. Members b:1, a:2, b:3 sort to a:2, b:1, b:3, and the pass
        // below keeps a:2 and b:3.
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Of each run of one key, the last.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i + 1 < out.size() && out[i + 1].first == out[i].first) continue;
            // `kept` never passes i, so writing in place overwrites only entries already looked
            // at.
            out[kept++] = out[i];
        }
        out.resize(kept);
        return out;
    }

private:
    // The cast keeps bytes from 0x80 up positive, so that none of them can be mistaken for the -1
    // that means the end.
    int peek() const { return at_ < end_ ? static_cast<unsigned char>(*at_) : -1; }
    void skip_blanks() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }
    // Where a token may start: the text's end, or a NUL byte, which ends it as well.
    bool at_end() const { return at_ == end_ || *at_ == '\0'; }

    // Nesting is kept in open_ and not in recursive calls, so deeply nested text uses heap memory
    // and not the thread's stack. Each turn of the outer loop reads one value; the inner loop then
    // closes containers until a comma asks for another value or the text ends.
    bool read_text() {
        // A byte order mark, whole, may open the text.
        if (peek() == 0xEF) {
            // A text that starts with 0xEF but lacks the other two bytes is refused, since no JSON
            // value starts with that byte.
            if (end_ - at_ < 3 || static_cast<unsigned char>(at_[1]) != 0xBB || static_cast<unsigned char>(at_[2]) != 0xBF)
                return false;
            at_ += 3;
        }
        for (;;) {
            // A value.
            skip_blanks();
            // True once a container was opened that isn't empty: its first value comes next, so
            // the part that looks for a comma or a closing bracket must be skipped.
            bool opened = false;
            switch (peek()) {
                case '{':
                case '[': {
                    const bool object = *at_ == '{';
                    ++at_;
                    open(object ? Type::object : Type::array);
                    skip_blanks();
                    // An empty container has to be closed here, because the outer loop always
                    // expects a value. For the same reason [1,] is refused: after the comma a
                    // value must follow, and the bracket is none.
                    if (peek() == (object ? '}' : ']')) {
                        ++at_;
                        close();
                    } else if (object) {
                        if (!read_key()) return false;
                        opened = true;
                    } else {
                        opened = true;
                    }
                    break;
                }
                case '"':
                    add(Type::string);
                    if (!read_string()) return false;
                    break;
                case 't':
                    if (!literal("true")) return false;
                    add(Type::boolean);
                    break;
                case 'f':
                    if (!literal("false")) return false;
                    add(Type::boolean);
                    break;
                case 'n':
                    if (!literal("null")) return false;
                    add(Type::null);
                    break;
                default:
                    // Whatever starts no other value ends up here, the end of the text (-1)
                    // included; read_number() refuses it for want of a digit.
                    if (!read_number()) return false;
                    add(Type::number);
                    break;
            }
            if (opened) continue;
            // What follows a value: the next member or item, the container's end, or the text's.
            for (;;) {
                skip_blanks();
                // With nothing open the outermost value is complete, and only blanks may have
                // followed it: {} x is refused here.
                if (open_.empty()) return at_end();
                const bool object = is(open_.back(), Type::object);
                const int c = peek();
                if (c == ',') {
                    ++at_;
                    if (object && !read_key()) return false;
                    break;
                }
                // The closing sign must fit the innermost open container, so [1} is refused.
                if (c != (object ? '}' : ']')) return false;
                ++at_;
                // The container just closed is itself a value of the one around it, so the inner
                // loop goes round again to see what follows it.
                close();
            }
        }
    }
    // A member's name and its colon.
    bool read_key() {
        skip_blanks();
        if (peek() != '"') return false;
        // Objects count their members here, by key; add() counts only an array's items. A repeated
        // key is counted each time.
        ++nodes_[open_.back()].count;
        // The node has to exist before read_string() runs, which stores the text's place in the
        // last node.
        add(Type::key);
        if (!read_string()) return false;
        skip_blanks();
        if (peek() != ':') return false;
        ++at_;
        return true;
    }
    bool literal(std::string_view word) {
        // What comes after the word isn't looked at: in truex the x is refused by the caller,
        // which expects a comma, a closing bracket or the end.
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    static bool digit(int c) { return c >= '0' && c <= '9'; }
    // Checks a number's form and range but keeps no value: the node says only that a number stood
    // there.
    bool read_number() {
        const char* start = at_;
        if (peek() == '-') ++at_;
        if (peek() == '0') {
            // A leading zero stands alone. In 01 the number ends after the 0, and the 1 is then
            // refused as something that can't follow a value.
            ++at_;
        } else if (digit(peek())) {
            while (digit(peek())) ++at_;
        } else {
            return false;
        }
        bool whole = true;
        if (peek() == '.') {
            ++at_;
            if (!digit(peek())) return false;
            while (digit(peek())) ++at_;
            whole = false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!digit(peek())) return false;
            while (digit(peek())) ++at_;
            whole = false;
        }
        // A number that no 64-bit integer holds must be a finite double.
        if (whole && at_ - start <= 18) return true;
        // Whole numbers of at most 18 characters, sign included, stay below 10^18, fit 64 bits and
        // have returned above. The others are copied, because strtod needs a terminating NUL that
        // the body may not have. 1e400 becomes infinity and is refused.
        const std::string text(start, at_);
        return std::isfinite(std::strtod(text.c_str(), nullptr));
    }
    static int hex(int c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Four hex digits after "\u": the code unit, or -1.
    int code_unit() {
        if (end_ - at_ < 4) return -1;
        int out = 0;
        for (int i = 0; i < 4; ++i) {
            const int value = hex(static_cast<unsigned char>(at_[i]));
            if (value < 0) return -1;
            // Each digit moves the earlier ones up four bits: 00e9 goes 0, 0, 14, 14 * 16 + 9 =
            // 233.
            out = out << 4 | value;
        }
        at_ += 4;
        return out;
    }
    // Writes a code point in one to four bytes: 233 (0xE9) takes two, 0xC0 | 3 = 0xC3 and 0x80 |
    // 0x29 = 0xA9. The caller has already ruled out lone surrogates, and a pair can't give more
    // than 0x10FFFF.
    void append_utf8(std::uint32_t code) {
        if (code < 0x80) {
            text_ += static_cast<char>(code);
        } else if (code < 0x800) {
            text_ += static_cast<char>(0xC0 | code >> 6);
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text_ += static_cast<char>(0xE0 | code >> 12);
            text_ += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text_ += static_cast<char>(0xF0 | code >> 18);
            text_ += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            text_ += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // Bytes `first` to `last` for the next byte of a character.
    bool next_in(unsigned first, unsigned last) {
        if (at_ == end_) return false;
        const auto c = static_cast<unsigned char>(*at_);
        if (c < first || c > last) return false;
        ++at_;
        return true;
    }
    // A string from its opening quote, unescaped into the buffer as the last node's text.
    bool read_string() {
        // The start is an offset into the shared buffer; the size is set at the end, once
        // everything unescaped has been appended.
        nodes_.back().at = static_cast<std::uint32_t>(text_.size());
        // Steps over the opening quote, which the callers have seen before they call.
        ++at_;
        for (;;) {
            // Plain characters go in runs.
            const char* run = at_;
            while (at_ < end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20 &&
                   static_cast<unsigned char>(*at_) < 0x80)
                ++at_;
            text_.append(run, at_);
            // The text ended inside the string, before its closing quote.
            if (at_ == end_) return false;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                ++at_;
                break;
            }
            // Control characters may stand in a JSON string only as escapes, so a raw line break
            // or NUL byte is refused here.
            if (c < 0x20) return false;
            if (c == '\\') {
                ++at_;
                if (at_ == end_) return false;
                const char escaped = *at_++;
                switch (escaped) {
                    case '"': text_ += '"'; break;
                    case '\\': text_ += '\\'; break;
                    case '/': text_ += '/'; break;
                    case 'b': text_ += '\b'; break;
                    case 'f': text_ += '\f'; break;
                    case 'n': text_ += '\n'; break;
                    case 'r': text_ += '\r'; break;
                    case 't': text_ += '\t'; break;
                    case 'u': {
                        const int first = code_unit();
                        if (first < 0) return false;
                        std::uint32_t code = static_cast<std::uint32_t>(first);
                        if (first >= 0xD800 && first <= 0xDBFF) {
                            // A high surrogate, and its low one.
                            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
                            at_ += 2;
                            const int second = code_unit();
                            // A failed code_unit() gives -1, which is below 0xDC00 and so is
                            // refused by the same test.
                            if (second < 0xDC00 || second > 0xDFFF) return false;
                            // Each half carries ten bits above 0x10000. D83D DE00: 0xD83D - 0xD800
                            // = 0x3D, shifted by ten 0xF400; 0xDE00 - 0xDC00 = 0x200; with 0x10000
                            // the sum is 0x1F600.
                            code = 0x10000 + ((code - 0xD800) << 10) + static_cast<std::uint32_t>(second - 0xDC00);
                        } else if (first >= 0xDC00 && first <= 0xDFFF) {
                            // A low surrogate without a high one before it is no character.
                            return false;
                        }
                        append_utf8(code);
                        break;
                    }
                    default:
                        return false;
                }
                continue;
            }
            // A character of two to four bytes, well formed.
            const char* start = at_++;
            bool formed = false;
            // The second byte's range is narrowed where the lead byte needs it: after E0 and F0 to
            // shut out overlong forms, after ED surrogates, after F4 anything above U+10FFFF. Lead
            // bytes 80 to C1 and F5 to FF match no branch and leave `formed` false.
            if (c >= 0xC2 && c <= 0xDF) formed = next_in(0x80, 0xBF);
            else if (c == 0xE0) formed = next_in(0xA0, 0xBF) && next_in(0x80, 0xBF);
            else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) formed = next_in(0x80, 0xBF) && next_in(0x80, 0xBF);
            else if (c == 0xED) formed = next_in(0x80, 0x9F) && next_in(0x80, 0xBF);
            else if (c == 0xF0) formed = next_in(0x90, 0xBF) && next_in(0x80, 0xBF) && next_in(0x80, 0xBF);
            else if (c >= 0xF1 && c <= 0xF3)
                formed = next_in(0x80, 0xBF) && next_in(0x80, 0xBF) && next_in(0x80, 0xBF);
            else if (c == 0xF4) formed = next_in(0x80, 0x8F) && next_in(0x80, 0xBF) && next_in(0x80, 0xBF);
            if (!formed) return false;
            text_.append(start, at_);
        }
        nodes_.back().size = static_cast<std::uint32_t>(text_.size()) - nodes_.back().at;
        return true;
    }
    // A value: counted in the array it is in; a container is done once closed.
    void add(Type type) {
        // The parent's count is raised before the new node is added, while open_.back() still
        // names the parent: open() pushes a container's own index only afterwards.
        if (!open_.empty() && type != Type::key && is(open_.back(), Type::array)) ++nodes_[open_.back()].count;
        nodes_.push_back({type});
        // For a scalar or a key this is final, the index just after itself. For a container it is
        // provisional until close().
        nodes_.back().next = static_cast<std::uint32_t>(nodes_.size());
    }
    void open(Type type) {
        add(type);
        open_.push_back(static_cast<std::uint32_t>(nodes_.size() - 1));
    }
    void close() {
        // Everything added since the container was opened lies inside it, so the list's present
        // end is the index after it.
        nodes_[open_.back()].next = static_cast<std::uint32_t>(nodes_.size());
        open_.pop_back();
    }

    std::vector<Node> nodes_;
    // The containers not yet closed, by index, outermost first.
    std::vector<std::uint32_t> open_;
    std::string text_;
    // The place reached in the body, and below it the body's end; at_ never passes end_.
    const char* at_ = nullptr;
    const char* end_ = nullptr;
};
using Type = Tape::Type;

// Used for zones (32 bytes) and proofs (64), which are URL-safe Base64. Nothing comes back when
// the value isn't a string or the decoder refuses it; the caller picks the refusal.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_bytes(const Tape& tape, std::uint32_t value) {
    if (!tape.is(value, Type::string)) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    if (!crypto::base64url_decode_to(tape.text(value), out)) return std::nullopt;
    return out;
}

// Sets the refusal and answers nothing.
std::nullopt_t refuse(Refusal& refusal, RefusalKind kind, std::size_t limit = 0) {
    // The kind and the limit are replaced together, so no limit of an earlier refusal is left
    // behind. Returning nullopt lets any function that gives an optional end with `return
    // refuse(...)`.
    refusal = {kind, limit};
    return std::nullopt;
}

// Notes are standard Base64, unlike zones and proofs. The limit applies to the decoded bytes, not
// to the longer text.
std::optional<Bytes> note_bytes(const Tape& tape, std::uint32_t value, Refusal& refusal) {
    if (!tape.is(value, Type::string)) return refuse(refusal, RefusalKind::bad_base64);
    auto bytes = crypto::base64_decode(tape.text(value));
    if (!bytes) return refuse(refusal, RefusalKind::bad_base64);
    if (bytes->size() > max_note_bytes) return refuse(refusal, RefusalKind::note_too_large, max_note_bytes);
    return std::move(*bytes);
}

std::optional<std::vector<std::string>> name_list(const Tape& tape, std::uint32_t value, Refusal& refusal) {
    if (!tape.is(value, Type::array)) return refuse(refusal, RefusalKind::bad_op);
    // The count comes from the tape, so it is checked before any memory is reserved for the names.
    if (tape[value].count == 0 || tape[value].count > max_names) return refuse(refusal, RefusalKind::name_count);
    std::vector<std::string> names;
    names.reserve(tape[value].count);
    const bool read = tape.each(value, [&](std::uint32_t item) {
        if (!tape.is(item, Type::string) || !valid_note_name(tape.text(item))) return false;
        // Names are copied out of the tape in the order given; a name listed twice stays twice.
        names.emplace_back(tape.text(item));
        return true;
    });
    if (!read) return refuse(refusal, RefusalKind::bad_name);
    return names;
}

// Reads one op. Whenever it returns nothing, `refusal` has been set, either here or by the helper
// that failed; parse() relies on that.
std::optional<Operation> operation(const Tape& tape, std::uint32_t value, Refusal& refusal) {
    if (!tape.is(value, Type::object)) return refuse(refusal, RefusalKind::not_a_request);
    const auto op = tape.find(value, "op");
    if (!op || !tape.is(*op, Type::string)) return refuse(refusal, RefusalKind::unknown_op);
    const auto kind = tape.text(*op);
    Operation out;
    if (kind == "all") {
        out.kind = Operation::Kind::all;
    } else if (kind == "read" || kind == "delete") {
        out.kind = kind == "read" ? Operation::Kind::read : Operation::Kind::remove;
        const auto names = tape.find(value, "names");
        if (!names) return refuse(refusal, RefusalKind::bad_op);
        auto list = name_list(tape, *names, refusal);
        // name_list() has already set the refusal, so it must not be overwritten with a less exact
        // one.
        if (!list) return std::nullopt;
        out.names = std::move(*list);
    } else if (kind == "write") {
        out.kind = Operation::Kind::write;
        const auto notes = tape.find(value, "notes");
        if (!notes || !tape.is(*notes, Type::object)) return refuse(refusal, RefusalKind::bad_op);
        // members() drops repeated names before they are counted and checked: of a note written
        // twice in one op only the last text is decoded.
        const auto members = tape.members(*notes);
        if (members.empty() || members.size() > max_names) return refuse(refusal, RefusalKind::name_count);
        for (const auto& [name, note] : members) {
            if (!valid_note_name(name)) return refuse(refusal, RefusalKind::bad_name);
            auto bytes = note_bytes(tape, note, refusal);
            if (!bytes) return std::nullopt;
            // The names arrive sorted by their bytes, so each belongs at the end and the hint
            // spares a search.
            out.notes.emplace_hint(out.notes.end(), std::string(name), std::move(*bytes));
        }
    } else if (kind == "create") {
        out.kind = Operation::Kind::create;
        const auto name = tape.find(value, "name");
        const auto note = tape.find(value, "note");
        if (!name || !note || !tape.is(*name, Type::string)) return refuse(refusal, RefusalKind::bad_op);
        const auto text = tape.text(*name);
        if (!valid_note_name(text)) return refuse(refusal, RefusalKind::bad_name);
        auto bytes = note_bytes(tape, *note, refusal);
        if (!bytes) return std::nullopt;
        // The name goes into both `names` and `notes`, so a create can be handled by its name
        // alone or together with the bytes.
        out.names = {std::string(text)};
        out.notes.emplace(text, std::move(*bytes));
    } else {
        return refuse(refusal, RefusalKind::unknown_op);
    }
    return out;
}

// The challenge and the zones with their proofs (and, when `with_ops`, their ops).
std::optional<BoardRequest> parse(std::string_view body, bool with_ops, std::size_t limit, Refusal& refusal) {
    // This comes before any reading: it bounds the work and memory spent on a body and keeps the
    // tape's 32-bit offsets in range.
    if (body.size() > limit) return refuse(refusal, RefusalKind::too_large, limit);
    Tape tape;
    if (!tape.read(body)) return refuse(refusal, RefusalKind::not_json);
    // The outermost value is the first node added, and a successful read has added at least one.
    constexpr std::uint32_t root = 0;
    if (!tape.is(root, Type::object)) return refuse(refusal, RefusalKind::not_a_request);
    const auto challenge = tape.find(root, "challenge");
    const auto zones = tape.find(root, "zones");
    if (!challenge || !zones || !tape.is(*challenge, Type::string) || !tape.is(*zones, Type::array))
        return refuse(refusal, RefusalKind::not_a_request);
    if (tape[*zones].count == 0 || tape[*zones].count > max_zones) return refuse(refusal, RefusalKind::zone_count);
    BoardRequest out;
    out.challenge = tape.text(*challenge);
    if (!valid_challenge(out.challenge)) return refuse(refusal, RefusalKind::bad_challenge);
    out.zones.reserve(tape[*zones].count);
    std::set<ZoneId> seen;
    // Refusals found in the walk below are kept here and copied out after it. Those of ops go
    // straight into `refusal`, because they may carry a limit.
    std::optional<RefusalKind> refused;
    tape.each(*zones, [&](std::uint32_t item) {
        // Returns false so that a check can end the walk in one statement.
        const auto fail = [&](RefusalKind kind) {
            refused = kind;
            return false;
        };
        if (!tape.is(item, Type::object)) return fail(RefusalKind::not_a_request);
        const auto zone = tape.find(item, "zone");
        const auto proof = tape.find(item, "proof");
        const auto ticket = tape.find(item, "ticket");
        if (!zone) return fail(RefusalKind::not_a_request);
        // A proof or a ticket, not both.
        if (proof.has_value() == ticket.has_value()) return fail(RefusalKind::proof_or_ticket);
        auto id = fixed_bytes<32>(tape, *zone);
        if (!id) return fail(RefusalKind::bad_zone);
        // A few zones are compared with those before them; past them, all go through a set.
        bool twice = false;
        // With up to 32 zones no set is built. At the 33rd `seen` is still empty, so the 32 before
        // it are put in first; from then on each zone costs one insert, which also tells whether
        // it was there.
        if (out.zones.size() < 32) {
            twice = std::any_of(out.zones.begin(), out.zones.end(), [&](const ZoneRequest& z) { return z.zone == *id; });
        } else {
            if (seen.empty())
                for (const auto& z : out.zones) seen.insert(z.zone);
            twice = !seen.insert(*id).second;
        }
        if (twice) return fail(RefusalKind::zone_twice);
        // For a zone with a proof the ticket stays empty, and proof_holds() goes by that to tell
        // the two apart. An empty ticket text is refused below for this reason.
        ZoneRequest request{*id, {}, {}};
        if (proof) {
            auto signature = fixed_bytes<64>(tape, *proof);
            if (!signature) return fail(RefusalKind::bad_zone);
            request.proof = *signature;
        } else {
            // What a ticket holds is the board's to judge; here only that it is a short text.
            if (!tape.is(*ticket, Type::string) || tape.text(*ticket).empty() ||
                tape.text(*ticket).size() > max_ticket_text)
                return fail(RefusalKind::proof_or_ticket);
            request.ticket = tape.text(*ticket);
        }
        // A watch request is read without its ops: if any are given they are neither checked nor
        // kept.
        if (with_ops) {
            const auto ops = tape.find(item, "ops");
            if (!ops || !tape.is(*ops, Type::array)) return fail(RefusalKind::not_a_request);
            if (tape[*ops].count == 0 || tape[*ops].count > max_ops) return fail(RefusalKind::op_count);
            request.ops.reserve(tape[*ops].count);
            // Whether this zone has had an `all` op. exchange() returns the old value while
            // setting it, so the first passes and the second is refused; other ops don't reach it,
            // as && stops before.
            bool whole = false;
            const bool read = tape.each(*ops, [&](std::uint32_t op) {
                auto parsed = operation(tape, op, refusal);
                if (!parsed) return false;
                // A zone is read whole at most once per request: its answer is bounded by the zone.
                if (parsed->kind == Operation::Kind::all && std::exchange(whole, true)) {
                    refuse(refusal, RefusalKind::whole_twice);
                    return false;
                }
                request.ops.push_back(std::move(*parsed));
                return true;
            });
            // The op's refusal is set already.
            if (!read) return false;
        }
        // A zone is added only once all of it has held, so the number of zones shows below whether
        // the walk got to the end.
        out.zones.push_back(std::move(request));
        return true;
    });
    if (refused) return refuse(refusal, *refused);
    // Fewer zones than the array holds, with `refused` unset, means an op was refused: `refusal`
    // already says why and must be left as it is.
    if (out.zones.size() != tape[*zones].count) return std::nullopt;
    return out;
}

// A size as a person reads it: whole KiB or MiB where it is one.
std::string size_text(std::size_t bytes) {
    // The division must leave no remainder, so that no limit is rounded: 65536 gives 64 KiB,
    // 1572864 gives 1536 KiB and not 1.5 MiB, 1500 gives 1500 bytes.
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

// Looks at the form alone; that the board gave this challenge, and that it is still unused, has to
// be checked elsewhere.
bool valid_challenge(std::string_view text) {
    return text.size() == 43 && std::all_of(text.begin(), text.end(), url_safe);
}

bool valid_note_name(std::string_view name) {
    // The range leaves out blanks, control characters and everything beyond ASCII, whether char is
    // signed or not. results_json() relies on it when it escapes only quotes and backslashes in
    // names.
    return !name.empty() && name.size() <= max_name_bytes &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '!' && c <= '~'; });
}

unsigned refusal_status(RefusalKind kind) {
    // 413 is HTTP's status for content that is too large; every other refusal is a plain 400.
    return kind == RefusalKind::too_large || kind == RefusalKind::note_too_large ? 413 : 400;
}

std::string refusal_text(const Refusal& refusal) {
    switch (refusal.kind) {
        case RefusalKind::too_large:
            return "The request is too large: at most " + size_text(refusal.limit) + ".";
        case RefusalKind::not_json:
            return "The request is not JSON.";
        case RefusalKind::not_a_request:
            return "The request could not be read.";
        case RefusalKind::bad_challenge:
            return "The challenge is not 43 URL-safe Base64 characters.";
        case RefusalKind::zone_count:
            return "A request names 1 to " + std::to_string(max_zones) + " zones.";
        case RefusalKind::bad_zone:
            return "A zone or its proof is not unpadded URL-safe Base64 of 32 or 64 bytes.";
        case RefusalKind::zone_twice:
            return "A zone is named twice.";
        case RefusalKind::op_count:
            return "A zone takes 1 to " + std::to_string(max_ops) + " ops.";
        case RefusalKind::unknown_op:
            return "An op is none of all, read, write, create and delete.";
        case RefusalKind::bad_op:
            return "An op lacks its names, notes, name or note.";
        case RefusalKind::name_count:
            return "An op names 1 to " + std::to_string(max_names) + " notes.";
        case RefusalKind::bad_name:
            return "A note's name is 1 to " + std::to_string(max_name_bytes) + " characters from ! to ~.";
        case RefusalKind::note_too_large:
            // The exact number follows the rounded unit: a limit of 65536 reads 64 KiB (65536
            // bytes).
            return "A note is over its limit of " + size_text(refusal.limit) + " (" + std::to_string(refusal.limit) +
                   " bytes).";
        case RefusalKind::bad_base64:
            return "A note is not standard Base64.";
        case RefusalKind::whole_twice:
            return "A zone is read whole at most once a request.";
        case RefusalKind::proof_or_ticket:
            return "A zone carries its proof or its ticket (a text of at most " + std::to_string(max_ticket_text) +
                   " characters), not both.";
    }
    // Reached only by a value that is none of the kinds above.
    return "The request could not be read.";
}

std::optional<BoardRequest> parse_board_request(std::string_view body, Refusal& refusal) {
    return parse(body, true, max_request_body, refusal);
}

std::optional<BoardRequest> parse_watch_request(std::string_view body, Refusal& refusal) {
    return parse(body, false, max_watch_body, refusal);
}

std::optional<BoardRequest> parse_board_request(std::string_view body, std::string& error) {
    Refusal refusal;
    auto out = parse_board_request(body, refusal);
    // `error` is emptied on success, so a text left from an earlier call can't be taken for a
    // refusal.
    error = out ? std::string() : refusal_text(refusal);
    return out;
}

std::optional<BoardRequest> parse_watch_request(std::string_view body, std::string& error) {
    Refusal refusal;
    auto out = parse_watch_request(body, refusal);
    error = out ? std::string() : refusal_text(refusal);
    return out;
}

// Zones and results carry no names in the answer: the reader matches them to its request by
// position, so `results` must be in the request's order. Tickets are keyed by their zone.
std::string results_json(const std::vector<std::vector<OperationResult>>& results,
                         const std::vector<std::pair<ZoneId, std::string>>& tickets, std::int64_t ticket_seconds) {
    // Written straight into one string of its final size: the answer to a zone at its quota is
    // megabytes, and a document tree of it would hold it several times over.
    std::size_t size = 16;
    for (const auto& zone : results)
        for (const auto& result : zone) {
            size += 24;
            // A name counts twice because every character of it might need a backslash. A sum that
            // came out too small would cost a reallocation, not a wrong answer.
            if (result.notes)
                for (const auto& [name, bytes] : *result.notes) size += 2 * name.size() + answer_cost(0, bytes.size());
        }
    // Each ticket takes 43 characters for its zone (32 bytes in unpadded Base64), the ticket's own
    // 38, and 6 for the comma, the colon and four quotes: 87 in all.
    size += tickets.size() * (6 + 43 + ticket_text_bytes) + 32;
    std::string out;
    out.reserve(size);
    out += R"({"zones":[)";
    for (std::size_t z = 0; z < results.size(); ++z) {
        out += z ? ",[" : "[";
        for (std::size_t r = 0; r < results[z].size(); ++r) {
            const auto& result = results[z][r];
            // A result with neither notes nor `created` is written as {}, which keeps the
            // positions. One zone with a note a of the single byte 1 and then such a result gives
            // {"zones":[[{"notes":{"a":"AQ=="}},{}]]}.
            out += r ? ",{" : "{";
            if (result.notes) {
                // Notes that are set but empty still give "notes":{}, which a reader can tell from
                // a result without notes.
                out += R"("notes":{)";
                bool first = true;
                for (const auto& [name, bytes] : *result.notes) {
                    out += first ? "\"" : ",\"";
                    first = false;
                    // Names are visible ASCII: only these two need escaping.
                    for (const char c : name) {
                        if (c == '"' || c == '\\') out += '\\';
                        out += c;
                    }
                    out += "\":\"";
                    out += crypto::base64_encode(crypto::ByteView(bytes.data(), bytes.size()));
                    out += '"';
                }
                out += '}';
            }
            if (result.created) {
                if (result.notes) out += ',';
                out += *result.created ? R"("created":true)" : R"("created":false)";
            }
            out += '}';
        }
        out += ']';
    }
    out += ']';
    // Without tickets both fields are left out, so `ticket_seconds` is never sent alone.
    if (!tickets.empty()) {
        // Zones and tickets are URL-safe Base64: nothing to escape.
        out += R"(,"tickets":{)";
        for (std::size_t t = 0; t < tickets.size(); ++t) {
            out += t ? ",\"" : "\"";
            out += zone_text(tickets[t].first);
            out += "\":\"";
            out += tickets[t].second;
            out += '"';
        }
        out += R"(},"ticket_seconds":)";
        out += std::to_string(ticket_seconds);
    }
    out += '}';
    return out;
}

// The signer must build exactly these bytes: the label, the zone's 32 raw bytes (not their
// Base64), then the challenge as text. As the zone's length is fixed, the parts can't be divided
// in two ways.
std::string proof_message(const ZoneId& zone, std::string_view challenge) {
    std::string message(constants::board_proof_label);
    message.append(reinterpret_cast<const char*>(zone.data()), zone.size());
    message.append(challenge);
    return message;
}

bool proof_holds(const ZoneRequest& zone, std::string_view challenge) {
    // A zone that came with a ticket brought no proof, so the answer is false whatever its ticket
    // is worth. Callers that accept tickets must tell them apart first.
    if (!zone.ticket.empty()) return false;
    const auto message = proof_message(zone.zone, challenge);
    crypto::Key32 key{};
    // The zone's id is itself the Ed25519 public key, so whoever holds the matching private key
    // can prove the zone and no key has to be looked up.
    std::copy(zone.zone.begin(), zone.zone.end(), key.begin());
    crypto::Signature64 signature{};
    std::copy(zone.proof.begin(), zone.proof.end(), signature.begin());
    return crypto::ed25519_verify(
        key, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), signature);
}

bool proofs_hold(const BoardRequest& request) {
    // One zone with a ticket makes this false. It would be true for no zones at all, but the
    // parser refuses an empty list.
    return std::all_of(request.zones.begin(), request.zones.end(),
                       [&](const ZoneRequest& zone) { return proof_holds(zone, request.challenge); });
}

// Gives 43 characters without padding, the same form in which requests name their zones.
std::string zone_text(const ZoneId& zone) { return crypto::base64url_encode(crypto::ByteView(zone.data(), zone.size())); }

// The one space parts the word from the zone, whose Base64 text holds none.
std::string changed_message(const ZoneId& zone) { return "changed " + zone_text(zone); }

}  // namespace qm::relay::board
