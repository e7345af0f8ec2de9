#include "daemon/service/log.h"
#include "daemon/cli/cli.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quillmered::service {

std::uint64_t wall_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string stamp(std::uint64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string escape_controls(std::string_view text) { return quillmered::cli::shown(text); }

void line(std::string_view text) {
    std::string out = escape_controls(text) + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(2, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void say(std::string_view text) { line(stamp(wall_seconds()) + " quillmered: " + std::string(text)); }

void note(std::string_view text) { line("quillmered: " + std::string(text)); }

void fail(std::string_view text) {
    note(text);
    std::_Exit(1);
}

}  // namespace quillmered::service
