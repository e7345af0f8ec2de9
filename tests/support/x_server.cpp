/*
 * Starts an X server that reports its display number through a pipe, and polls a display with
 * xprop until a window manager has announced itself there.
 */
#include "tests/support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qm::test {

std::optional<int> startXServer(std::vector<std::string> argv, const std::string& logPath, ChildProcess& child) {
    int fds[2];
    // Both ends close on exec; the copy made by F_DUPFD lacks that flag, so it alone reaches the
    // server.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // The child inherits only the write end.
    const int childEnd = fcntl(fds[1], F_DUPFD, 10);
    close(fds[1]);
    argv.push_back("-displayfd");
    argv.push_back(std::to_string(childEnd));
    child = ChildProcess(argv, logPath);
    // Now only the child holds a write end: if it dies, read returns 0 and the wait ends early.
    close(childEnd);
    std::string text;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The number may arrive in pieces, such as "1" and then "2\n", so only the line end completes
    // it.
    while (std::chrono::steady_clock::now() < deadline && text.find('\n') == std::string::npos) {
        if (poll(&p, 1, 200) <= 0) continue;
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, std::size_t(n));
    }
    close(fds[0]);
    if (text.empty() || text.find('\n') == std::string::npos) return std::nullopt;
    return std::stoi(text);
}

bool waitForWindowManager(const std::string& display, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto answer = shell("xprop -display " + display + " -root _NET_SUPPORTING_WM_CHECK", std::chrono::seconds(10));
        if (answer.output.find("window id") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace qm::test
