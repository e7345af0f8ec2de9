#include "daemon/service/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "daemon/cli/cli.h"
#include "daemon/service/install.h"

namespace quillmered::service {

namespace {

bool write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Whether standard error is the journal stream systemd connected (JOURNAL_STREAM names its
// device and inode); a redirected standard error keeps the full lines.
bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    struct stat sb {};
    if (::fstat(2, &sb) != 0) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    return device == static_cast<unsigned long long>(sb.st_dev) && inode == static_cast<unsigned long long>(sb.st_ino);
}

// The log file the lines are copied to, and how long it is.
struct LogFile {
    std::mutex mutex;
    int fd = -1;
    std::size_t size = 0;

    // Past the limit the file keeps its last lines (up to `log_file_kept` bytes, from a line's
    // start), written over its beginning, so whoever reads its end still finds the latest.
    void shorten() {
        std::vector<char> tail(log_file_kept);
        const off_t from = static_cast<off_t>(size > tail.size() ? size - tail.size() : 0);
        const ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
        std::string_view kept(tail.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
        if (from > 0) {
            const auto newline = kept.find('\n');
            kept.remove_prefix(newline == std::string_view::npos ? kept.size() : newline + 1);
        }
        // Appending descriptors write at the end whatever offset pwrite is given.
        const int flags = ::fcntl(fd, F_GETFL);
        (void)::fcntl(fd, F_SETFL, flags & ~O_APPEND);
        if (::pwrite(fd, kept.data(), kept.size(), 0) != static_cast<ssize_t>(kept.size())) kept = {};
        (void)::ftruncate(fd, static_cast<off_t>(kept.size()));
        (void)::fcntl(fd, F_SETFL, flags);
        size = kept.size();
    }

    void append(std::string_view text) {
        std::lock_guard lock(mutex);
        if (fd < 0) return;
        if (size + text.size() > log_file_limit) {
            // Someone may have cut the file meanwhile (logrotate's copytruncate).
            struct stat sb {};
            if (::fstat(fd, &sb) == 0) size = static_cast<std::size_t>(sb.st_size);
            if (size + text.size() > log_file_limit) shorten();
        }
        if (write_whole(fd, text)) size += text.size();
    }
};

LogFile& log_file() {
    static LogFile file;
    return file;
}

}  // namespace

std::uint64_t wall_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string stamp(std::uint64_t seconds) { return quillmered::cli::utc_text(seconds); }

std::string escape_controls(std::string_view text) { return quillmered::cli::shown(text); }

std::optional<std::string> open_log_file(const std::string& path) {
    // Read too: a file past the limit keeps its last lines.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) return std::string(std::strerror(errno));
    struct stat file {}, err {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        ::close(fd);
        return std::string("not a regular file");
    }
    // A standard error that already goes to this file (a unit that appends it there) gets each
    // line once.
    if (::fstat(2, &err) == 0 && err.st_dev == file.st_dev && err.st_ino == file.st_ino) {
        ::close(fd);
        return std::nullopt;
    }
    // The service group reads it, nobody else: it names devices and addresses.
    if (::geteuid() == 0 && file.st_uid == 0) {
        (void)::fchown(fd, 0, platform::service_group());
        (void)::fchmod(fd, 0640);
    }
    auto& log = log_file();
    std::lock_guard lock(log.mutex);
    if (log.fd >= 0) ::close(log.fd);
    log.fd = fd;
    log.size = static_cast<std::size_t>(file.st_size);
    return std::nullopt;
}

void say(std::string_view text) {
    static const bool journal = stderr_is_journal();
    const std::string body = escape_controls(text) + "\n";
    const std::string out = stamp(wall_seconds()) + " quillmered: " + body;
    (void)write_whole(2, journal ? body : out);
    log_file().append(out);
}

void fail(std::string_view text) {
    say(std::string(fatal_prefix) + std::string(text));
    std::_Exit(1);
}

void refuse(std::string_view text) {
    const std::string out = "quillmered: " + escape_controls(text) + "\n";
    (void)write_whole(2, out);
    std::_Exit(1);
}

}  // namespace quillmered::service
