// The console benchmarks' baseline and data: a file of 64 MiB in lines of 1,024 bytes, and the
// same file read by `cat` from a bare forkpty (nothing between the pseudo-terminal and the
// reader), measured in the same run.
#pragma once

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace qm::bench {

inline constexpr std::size_t consoleFileBytes = 64u << 20;

inline void writeConsoleFile(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    std::string line(1023, 'x');
    line.push_back('\n');
    for (std::size_t i = 0; i < consoleFileBytes / line.size(); ++i) out << line;
}

// The bytes `cat file` wrote to a bare forkpty's master.
inline std::size_t catFromBareForkpty(const std::string& file) {
    std::vector<char> buffer(65536);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return 0;
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(master, buffer.data(), buffer.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    return total;
}

}  // namespace qm::bench
