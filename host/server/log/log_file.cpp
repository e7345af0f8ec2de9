#include "host/server/log/log_file.h"

#include "kit/runtime/serial_queue.h"
#include "platform/crypto/digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace qm::host {

namespace fs = std::filesystem;

std::string logTimestamp(runtime::WallTime time) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = sinceEpoch / 1000;
    std::int64_t millis = sinceEpoch % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}

std::string oneLine(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (const unsigned char c : message) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            crypto::append_hex_lower(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::optional<fs::path> LogFile::defaultPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    fs::path folder;
    if (state != nullptr && state[0] == '/') {
        folder = fs::path(state) / "quillmere" / "logs";
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        folder = fs::path(home) / ".local" / "state" / "quillmere" / "logs";
    } else {
        return std::nullopt;
    }
    return folder / "Quillmere Host.log";
}

LogFile::LogFile(fs::path file) : file_(std::move(file)), queue_(std::make_unique<runtime::SerialQueue>("quillmere.logfile")) {
    // Without its folder nothing would ever be logged to the file.
    const fs::path folder = file_.parent_path();
    std::error_code error;
    if (!folder.empty() && !fs::exists(folder, error)) {
        if (!folder.parent_path().empty()) fs::create_directories(folder.parent_path(), error);
        ::mkdir(folder.c_str(), 0700);
    }
}

LogFile::~LogFile() = default;  // the queue writes what was appended, then stops

void LogFile::append(std::string_view message) {
    std::lock_guard lock(order_);
    std::string line = logTimestamp(runtime::WallClock::now()) + " " + oneLine(message) + "\n";
    queue_->post([this, line = std::move(line)] { writeLine(line); });
}

void LogFile::flush() { queue_->drain(); }

void LogFile::writeLine(const std::string& line) const {
    struct stat info {};
    if (::stat(file_.c_str(), &info) == 0 && std::uintmax_t(info.st_size) > logFileLimit) ::unlink(file_.c_str());
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace qm::host
