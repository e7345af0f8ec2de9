// Starting the host again after it quits: a shell in a session of its own waits until this
// process is gone, then executes the same program. The program's path is the shell's $0, never
// part of the script text.
#pragma once

#include <string>
#include <sys/types.h>

namespace qm::host::app {

std::string relaunchScript(pid_t waitFor);
// The running program's own path (/proc/self/exe), read at start so a later move doesn't matter.
std::string ownProgramPath();
// Whether the running program's file was replaced (a package upgrade put a new one in its
// place): the kernel then names the old one "(deleted)".
bool ownProgramReplaced();
// Spawns the waiting shell with stdio on /dev/null; false when it could not be started.
bool relaunchAfterExit(const std::string& program);

}  // namespace qm::host::app
