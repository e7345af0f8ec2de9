#include "daemon/service/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "daemon/cli/cli.h"

namespace quillmered::service {

std::uint64_t wall_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string stamp(std::uint64_t seconds) { return quillmered::cli::utc_text(seconds); }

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
