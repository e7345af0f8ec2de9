/*
 * Answers a first argument that begins with "--invite" with exit status 1; for others it returns
 * nullopt and main starts the application.
 */
#include "host/app/entry.h"

#include <cstdio>
#include <cstring>

namespace qm::host::app {

bool isInviteCommand(int argc, char** argv) {
    return argc >= 2 && std::strncmp(argv[1], "--invite", 8) == 0;
}

std::optional<int> runCommandLine(int argc, char** argv) {
    if (!isInviteCommand(argc, argv)) return std::nullopt;
    std::fprintf(stderr, "quillmere-host: command-line invites are not available yet\n");
    return 1;
}

}  // namespace qm::host::app
