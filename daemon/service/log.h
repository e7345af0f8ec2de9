// quillmered's log: every line is "<UTC time> quillmered: <text>", written by `say` (or, for
// a failure the service can't go on from, by `fail`) to standard error and to the log file once
// one is opened (the service's /var/log/quillmered.log, which Quillmere Host reads to explain a
// failed start); a file past `log_file_limit` keeps only its last lines. Device names reach these
// lines from files, so control characters are shown escaped. Under systemd standard error is the
// journal, which stamps and names each line itself: there the lines go without their time stamp
// and "quillmered: ". Any thread; each line is written with one call.
// `refuse` is the command line's answer to what it can't run; it happens before any of this and
// goes to standard error alone, as the person typed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmered::service {

// Whole seconds since 1970 of the wall clock; 0 before 1970.
std::uint64_t wall_seconds();
// "YYYY-MM-DD hh:mm:ssZ".
std::string stamp(std::uint64_t seconds);

// "<stamp> quillmered: <text>".
void say(std::string_view text);
// What the last line of a service that can't go on says before the reason: "<stamp> quillmered:
// stopped: <reason>". Quillmere Host looks for it to tell why the service went away; a service
// stopped by a signal ends with "<stamp> quillmered: stopped" instead.
inline constexpr std::string_view fatal_prefix = "stopped: ";
// `say(fatal_prefix + text)`, then exit status 1.
[[noreturn]] void fail(std::string_view text);
// "quillmered: <text>" on standard error alone, then exit status 1: a command line refused
// before the service starts.
[[noreturn]] void refuse(std::string_view text);

// Appends every later line to `path` too (made 0640, root's and the service group's, when root
// makes it). Nothing when the file can't be opened as a regular file, else what went wrong.
std::optional<std::string> open_log_file(const std::string& path);
// What `open_log_file` starts from and keeps of a file that grew past the limit.
inline constexpr std::size_t log_file_limit = 1 << 20;
inline constexpr std::size_t log_file_kept = 64 << 10;

// Control characters (and DEL) as \xNN.
std::string escape_controls(std::string_view text);

}  // namespace quillmered::service
