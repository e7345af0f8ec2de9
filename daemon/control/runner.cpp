// The command runner and this computer's restart commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/control/control.h"
#include "platform/boot_unlock/boot_passphrase.h"

namespace quillmered::control {
namespace {

// Holds both ends of a pipe, with -1 for an end that isn't open, so each return from run closes
// whatever ends are left.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

std::string trim(const std::string& s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t a = 0, b = s.size();
    while (a < b && ws(s[a])) ++a;
    while (b > a && ws(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Invalid UTF-8 sequences become U+FFFD.
std::string valid_utf8(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes are expected, while a stray
        // 0x80 gives 0 and counts as invalid.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Skipping one byte, not the expected length, keeps a good character after a broken
            // one: C3 41 becomes U+FFFD and then A.
            ++i;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace

// Starts the program by its path, with no shell, and gathers its output until both streams end and
// the child is reaped. A program that can't start or runs past the limit gives no Ran, only a
// reason; one that exits with an error still gives a Ran, with success false.
RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const std::optional<std::string>& input, int limit_seconds) {
    Pipe in, out, err;
    if ((input && !in.open()) || !out.open() || !err.open()) return {std::nullopt, std::strerror(errno)};
    int exec_err[2];
    // Tells a failed exec from a good one: O_CLOEXEC closes the child's write end when execv
    // succeeds, so the parent reads 0 bytes, and after a failure the child sends its errno
    // instead.
    if (::pipe2(exec_err, O_CLOEXEC) != 0) return {std::nullopt, std::strerror(errno)};
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(exec_err[0]);
        ::close(exec_err[1]);
        return {std::nullopt, std::strerror(e)};
    }
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(input ? in.fd[0] : null, 0);
        ::dup2(out.fd[1], 1);
        ::dup2(err.fd[1], 2);
        ::execv(program.c_str(), argv.data());
        int e = errno;
        (void)::write(exec_err[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(exec_err[1]);
    int child_errno = 0;
    ssize_t got;
    // Blocks until the exec has worked or failed; the parent's own write end must be closed by
    // now, or end of file would never come.
    do got = ::read(exec_err[0], &child_errno, sizeof child_errno);
    while (got < 0 && errno == EINTR);
    ::close(exec_err[0]);
    if (got == sizeof child_errno) {
        ::waitpid(pid, nullptr, 0);
        return {std::nullopt, std::strerror(child_errno)};
    }
    in.close_end(0);
    // While the parent held its copies of the write ends, reading out and err would never reach
    // end of file.
    out.close_end(1);
    err.close_end(1);
    // A command that is slow to read its input must not stall this loop in write while its output
    // fills up.
    if (input) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    if (input && input->empty()) in.close_end(1);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    std::string output, errors;
    int status = 0;
    bool exited = false;
    char buf[4096];
    for (;;) {
        // Reads both streams while the command runs, so a talkative command never blocks on a
        // full pipe.
        pollfd fds[3];
        nfds_t n = 0;
        if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
        if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
        if (!exited) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) exited = true;
            else if (w < 0 && errno != EINTR) return {std::nullopt, std::strerror(errno)};
        }
        // An exit alone doesn't end the loop, since the pipes may still hold unread output.
        if (exited && out.fd[0] < 0 && err.fd[0] < 0) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (!exited) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
            return {std::nullopt, program + " didn't finish in " + std::to_string(limit_seconds) + " s"};
        }
        // The command closed its output but still runs, so there is nothing to poll and its exit
        // is looked for every 50 ms.
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        int r = ::poll(fds, n, 50);
        if (r < 0) {
            if (errno == EINTR) continue;
            return {std::nullopt, std::strerror(errno)};
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in.fd[1]) {
                if (fds[i].revents & (POLLERR | POLLHUP)) {
                    in.close_end(1);
                    continue;
                }
                ssize_t w = ::write(in.fd[1], input->data() + written, input->size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                else if (w < 0 && errno != EINTR && errno != EAGAIN) in.close_end(1);
                // Closing the input after its last byte gives the command the end of file it may
                // be waiting for.
                if (written >= input->size()) in.close_end(1);
                continue;
            }
            ssize_t got2 = ::read(fds[i].fd, buf, sizeof buf);
            if (got2 > 0) {
                (fds[i].fd == out.fd[0] ? output : errors).append(buf, static_cast<std::size_t>(got2));
            } else if (got2 == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (fds[i].fd == out.fd[0]) out.close_end(0);
                else err.close_end(0);
            }
        }
    }
    Ran ran;
    ran.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Errors follow all the normal output, whatever order the command wrote them in.
    ran.output = trim(valid_utf8(output + errors));
    return {ran, {}};
}

ThisMachine::ThisMachine(Runner runner, std::string crypttab) : runner_(std::move(runner)), crypttab_(std::move(crypttab)) {}

std::optional<bool> ThisMachine::filevault_on() const { return qm::platform_boot::boot_needs_passphrase(crypttab_); }

std::optional<std::string> ThisMachine::authrestart(const std::string&) const {
    return std::string("this computer can't restart past its disk passphrase");
}

// Gives nullopt when the restart was accepted, otherwise the reason. The delay of a minute lets
// the command return before the computer goes down.
std::optional<std::string> ThisMachine::restart() const {
    auto r = runner_("/sbin/shutdown", {"-r", "+1"}, std::nullopt, 10);
    if (!r.ran) return r.failure;
    if (r.ran->success) return std::nullopt;
    return r.ran->output;
}

}  // namespace quillmered::control
