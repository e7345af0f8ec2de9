// "service.json": the owner's answer about the relay service that the daemon learned from the
// owner's other devices, kept across restarts in a private file. Main thread of the daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/daemon_config/service_answer.h"

namespace quillmere_net::daemon {

struct ServiceMemory {
    // The learned answer; nothing on any failure (missing, not private, unreadable, bad JSON
    // within the first 4096 bytes).
    static std::optional<service::Answer> load(const std::string& path);
    // Writes {"learned":...} through "<name>.new" (created exclusively, 0600) and a rename.
    static bool save(const std::optional<service::Answer>& answer, const std::string& path);
    // The record's text, and its reader (object or one-element array; unknown keys skipped).
    static std::string text(const std::optional<service::Answer>& answer);
    static std::optional<std::optional<service::Answer>> parse(std::string_view text);
};

// Answers passed on by devices are trusted at most this far ahead of our clock, so that one bad
// answer cannot pin the choice for ever.
inline constexpr std::uint64_t answer_future_limit = 86400;

// Merges answers into the known one in order by the newer-answer rule, skipping any whose time
// lies more than a day after `now` (seconds since 1970); true when the known answer changed.
bool merge_answers(std::optional<service::Answer>& known, std::span<const service::Answer> answers,
                   std::uint64_t now);

}  // namespace quillmere_net::daemon
