// The owner's answer about the relay service as the daemon's files write it. Any thread.
#pragma once

#include <optional>

#include "core/service_answer/answer.h"

namespace quillmere_net::json {
class Reader;
class Writer;
}  // namespace quillmere_net::json

namespace quillmere_net::service {

// {"allowed": boolean, "at": integer}, both keys required, other keys skipped; a JSON null reads
// as no answer. Throws the reader's failure; for use inside a record reader only.
std::optional<Answer> read_answer(json::Reader& r);
void write_answer(json::Writer& w, const Answer& a);

}  // namespace quillmere_net::service
