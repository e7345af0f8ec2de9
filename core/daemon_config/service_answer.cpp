/*
 * Reads and writes the owner's relay answer as a JSON object; a null gives no answer at all, which
 * differs from a refusal, an answer whose allowed is false.
 */
#include "core/daemon_config/service_answer.h"

#include <limits>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace quillmere_net::service {

std::optional<Answer> read_answer(json::Reader& r) {
    if (r.null()) return std::nullopt;
    Answer a;
    const json::Field fields[] = {
        {"allowed", true, [&](json::Reader& e) { a.allowed = e.boolean(); }},
        {"at", true, [&](json::Reader& e) { a.at = e.unsigned_int(std::numeric_limits<std::uint64_t>::max(), "u64"); }},
    };
    r.record("Answer", fields, json::Unknown::skip);
    return a;
}

void write_answer(json::Writer& w, const Answer& a) {
    w.begin_object().key("allowed").boolean(a.allowed).key("at").number(a.at).end_object();
}

}  // namespace quillmere_net::service
