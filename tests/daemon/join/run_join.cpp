/*
 * Runs the built program as a child process and gathers what it prints, its exit status and how
 * long it took. One pipe feeds its standard input, and two more carry its output and errors back
 * to a poll loop that ends once both are closed. The folder type makes a fresh directory under
 * /tmp when constructed and deletes it with its contents when destroyed, so its lifetime has to
 * cover the runs that use it.
 */
#include "tests/daemon/join/run_join.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/daemon/support/run_binary.h"

namespace quillmered::test {

Run run_join(const std::vector<std::string>& args, const std::string& input,
             const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2], out[2], err[2];
    // A failed pipe gives back a default Run, whose status of -1 differs from a normal exit.
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
    const std::string program = quillmered::test::binary_path();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The child must drop its own copy of in[1] too, or its standard input would never reach
        // end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        ::unsetenv("QUILLMERE_RELAY");
        ::unsetenv("QUILLMERE_RELAY_URL");
        // Applied after the two unsetenv calls, so a relay setting passed by the caller survives.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    Run r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, 60000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            auto n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream is left out while the
                // other is still read.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 127 means execv failed; -1 also stands for a child ended by a signal.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

Folder::Folder() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char name[] = "/tmp/qm-join-XXXXXX";
    path = ::mkdtemp(name);
}

Folder::~Folder() { std::filesystem::remove_all(path); }

}  // namespace quillmered::test
