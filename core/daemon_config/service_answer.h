// The owner's answer about the relay service, {allowed, at}, and which of two answers is newer.
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace quillmere_net::json {
class Reader;
class Writer;
}  // namespace quillmere_net::json

namespace quillmere_net::service {

struct Answer {
    bool allowed = false;
    std::uint64_t at = 0;  // seconds since 1970
    friend bool operator==(const Answer&, const Answer&) = default;
};

// True when `a` is newer than `b`: a larger `at`, or at an equal `at` a refusal over a
// permission.
bool newer(const Answer& a, const Answer& b);

// The newer of two answers, the one that exists, or nothing.
std::optional<Answer> newest(const std::optional<Answer>& a, const std::optional<Answer>& b);

// {"allowed": boolean, "at": integer}, both keys required, other keys skipped; a JSON null reads
// as no answer. Throws the reader's failure; for use inside a record reader only.
std::optional<Answer> read_answer(json::Reader& r);
void write_answer(json::Writer& w, const Answer& a);

}  // namespace quillmere_net::service
