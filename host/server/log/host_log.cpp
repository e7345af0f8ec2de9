#include "host/server/log/host_log.h"

#include "host/server/log/log_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qm::host {

LogFile* hostLogFile() {
    static LogFile* const file = [] () -> LogFile* {
        const auto path = LogFile::defaultPath();
        if (!path) return nullptr;
        // Lives to the end of the process so that lines logged while it exits still land;
        // what was queued is written before the process ends.
        LogFile* created = new LogFile(*path);
        std::atexit([] { hostLogFile()->flush(); });
        return created;
    }();
    return file;
}

void hostLog(std::string_view message) {
    // One write() per line keeps lines from different threads whole on standard output.
    const std::string line = "[quillmere-host] " + oneLine(message) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (LogFile* file = hostLogFile()) file->append(message);
}

}  // namespace qm::host
