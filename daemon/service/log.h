// quillmered's log lines on standard error: `say` with the UTC time stamp, `note` without it,
// and `fail`, which ends the process. Device names reach these lines from files, so control
// characters are shown escaped. Any thread; each line is written with one call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmered::service {

// Whole seconds since 1970 of the wall clock; 0 before 1970.
std::uint64_t wall_seconds();
// "YYYY-MM-DD hh:mm:ssZ".
std::string stamp(std::uint64_t seconds);

// "<stamp> quillmered: <text>".
void say(std::string_view text);
// "quillmered: <text>", no time stamp.
void note(std::string_view text);
// A line written as it is (with its line feed added).
void line(std::string_view text);
// "quillmered: <text>", then exit status 1.
[[noreturn]] void fail(std::string_view text);

// Control characters (and DEL) as \xNN.
std::string escape_controls(std::string_view text);

}  // namespace quillmered::service
