// quillmere-host: its version with "--version", the command-line invite modes when the first
// argument begins with "--invite", the application otherwise.
#include <cstdio>
#include <cstring>

#include "host/shell/app/application.h"
#include "host/shell/app/entry.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quillmere-host %s\n", QM_VERSION);
        return 0;
    }
    if (const auto status = qm::host::app::runCommandLine(argc, argv)) return *status;
    return qm::host::app::runApplication(argc, argv);
}
