// Runs a helper program the settings use (ping, the privileged copy) from its own argument
// vector, never through a shell: standard input and output on /dev/null, standard error kept
// (its first 4 KiB) or dropped, and waited for. Blocking; any thread.
#pragma once

#include <string>
#include <vector>

namespace qm::host::views {

struct ProgramRun {
    int spawnError = 0;  // errno when the program could not be started (or waited for)
    int waitStatus = 0;  // as waitpid gives it
    std::string errors;  // its standard error, when kept

    bool started() const { return spawnError == 0; }
    bool succeeded() const;
};

ProgramRun runProgram(const std::vector<std::string>& command, bool keepErrors);

}  // namespace qm::host::views
