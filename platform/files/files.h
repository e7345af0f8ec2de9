// The file rules of the daemon's service folder: private files (regular, ours, mode 0600, never
// through a link), bounded non-blocking reads of files other programs write (never through a
// link either), temporary files created exclusively with their mode set at creation, whole-file
// replacement by rename, advisory locks and the full flush to disk. Plain functions and RAII
// values; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace qm::files {

// What went wrong: the system's error code and a text for logs and reports.
struct Error {
    std::error_code code;
    std::string text;
};

// errno as an Error: "what: " and the system's message (the message alone when what is empty).
Error errno_error(std::string_view what);

// An open file descriptor, closed when dropped.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

template <class T>
struct Result {
    std::optional<T> value;
    Error error;
    bool ok() const { return value.has_value(); }
};

// Success or the error that stopped an operation.
using Status = std::optional<Error>;

// The text a private file is refused with when it is no regular file of ours with mode 0600.
inline constexpr std::string_view unsafe_text = "unsafe key owner or permissions";

// Opens read-only, without following a link, without blocking and close-on-exec, then checks
// with fstat: a regular file owned by the effective user with permission bits exactly 0600.
// Otherwise a permission error with `unsafe_text`; errors of the open itself come back as they
// are.
Result<File> open_private(const std::string& path);

// Opens a file another program wrote: read-only, without following a link at the name, without
// blocking and close-on-exec; refuses a link with "a symbolic link, not a regular file" and
// anything else that is not a regular file (a FIFO, a device, a folder) with "not a regular file".
Result<File> open_plain(const std::string& path);

// Reads from the current position until the end or until `limit` bytes were read.
Result<std::string> read_up_to(const File& file, std::size_t limit);

// A whole file another program wrote (`open_plain`), refused with "larger than N bytes" when it
// holds more than `limit` bytes, so a huge file cannot exhaust us.
Result<std::string> read_plain(const std::string& path, std::size_t limit);

// Removes a file left at `path` (errors ignored), then creates it exclusively without following
// a link, with `mode` set at creation and again with fchmod (so the umask cannot widen or narrow
// it), writes `bytes`, flushes them to disk when `sync` is set, and closes it. A file that was
// created is removed again when a later step fails.
Status write_exclusive(const std::string& path, std::string_view bytes, mode_t mode, bool sync);

// Replaces `path` whole: `write_exclusive` to `temp_path`, then a rename over `path`. On failure
// the old file stays and the temporary file is removed.
Status replace_file(const std::string& path, const std::string& temp_path, std::string_view bytes,
                    mode_t mode, bool sync);

// `path` with its extension (the part after the last dot of the file name) replaced by `ext`,
// or `ext` appended after a dot when the name has none: "a/service.json" -> "a/service.new".
std::string with_extension(const std::string& path, std::string_view ext);

// Forces the file's data to the disk, retrying while interrupted.
std::error_code full_flush(int fd);

// An exclusive advisory lock (flock) on a lock file, created private if missing and never
// through a link; released when dropped.
class Lock {
public:
    static Result<Lock> acquire(const std::string& path);
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) noexcept = default;
    ~Lock();

private:
    explicit Lock(File file) : file_(std::move(file)) {}
    File file_;
};

}  // namespace qm::files
