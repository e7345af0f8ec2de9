/*
 * Tells an invite command from a normal launch by its first argument and runs it.
 */
#include "host/shell/app/entry.h"

#include <cstring>
#include <string>
#include <vector>

#include "host/linking/invite_requests/command_line.h"

namespace qm::host::app {

bool isInviteCommand(int argc, char** argv) {
    return argc >= 2 && std::strncmp(argv[1], "--invite", 8) == 0;
}

std::optional<int> runCommandLine(int argc, char** argv) {
    if (!isInviteCommand(argc, argv)) return std::nullopt;
    // The program's own name is left out; the "--invite" argument itself is passed on.
    return invite_requests::runCommandLine(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace qm::host::app
