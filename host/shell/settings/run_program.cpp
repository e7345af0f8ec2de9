/*
 * Spawns a child by path, with no PATH search, drains its standard error through a pipe when
 * asked, then reaps it, all in one blocking call. The result carries an errno or a wait status,
 * never both as meaningful values.
 */
#include "host/shell/settings/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qm::host::views {

// waitStatus starts at 0, which reads as a clean exit, so a failed start is ruled out first.
bool ProgramRun::succeeded() const { return started() && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

ProgramRun runProgram(const std::vector<std::string>& command, bool keepErrors) {
    ProgramRun run;
    if (command.empty()) {
        run.spawnError = ENOENT;
        return run;
    }
    int pipeEnds[2] = {-1, -1};
    if (keepErrors && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        run.spawnError = errno;
        return run;
    }
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (keepErrors) posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // none of the host's sockets or files
    pid_t child = -1;
    run.spawnError = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to close before the reading, or read() would never report end of
    // file.
    if (keepErrors) {
        ::close(pipeEnds[1]);
        if (run.started()) {
            char buffer[512];
            for (;;) {
                const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
                if (got > 0) {
                    // Past the limit output is still read but dropped, so the child can't block on
                    // a full pipe. Chunks go in whole: at most 4095 + 512 = 4607 bytes.
                    if (run.errors.size() < 4096) run.errors.append(buffer, std::size_t(got));
                } else if (got == 0 || errno != EINTR) {
                    break;
                }
            }
        }
        ::close(pipeEnds[0]);
    }
    if (!run.started()) return run;
    while (::waitpid(child, &run.waitStatus, 0) < 0) {
        if (errno != EINTR) {
            run.spawnError = errno;
            break;
        }
    }
    return run;
}

}  // namespace qm::host::views
