/*
 * Leaves a shell behind that polls until this process is gone and then becomes the given program.
 * ownProgramPath and ownProgramReplaced read the same kernel link, so after a replacement both see
 * the deleted name: the path to relaunch has to be taken before that.
 */
#include "host/shell/app/relaunch.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <climits>
#include <string_view>
#include <vector>

extern char** environ;

namespace qm::host::app {

std::string relaunchScript(pid_t waitFor) {
    // kill -0 sends no signal and fails once the pid is gone; for 4321 the loop begins "while kill
    // -0 4321".
    return "while kill -0 " + std::to_string(waitFor) + " 2>/dev/null; do sleep 0.2; done; exec \"$0\"";
}

std::string ownProgramPath() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink adds no terminator, so n gives the length; a failure gives an empty path, which
    // relaunchAfterExit refuses.
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

bool ownProgramReplaced() {
    constexpr std::string_view deleted = " (deleted)";
    const std::string path = ownProgramPath();
    return path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0;
}

bool relaunchAfterExit(const std::string& program) {
    if (program.empty()) return false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The waiting shell and the program it becomes must not keep this program's sockets (its
    // listeners would still hold their ports when the new instance binds them).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const std::string script = relaunchScript(::getpid());
    // After -c and the script, sh takes the next argument as $0. The pointers borrow from script
    // and program, which outlive the spawn.
    std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                            const_cast<char*>(program.c_str()), nullptr};
    pid_t child = -1;
    const int result = ::posix_spawn(&child, "/bin/sh", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return result == 0;
}

}  // namespace qm::host::app
