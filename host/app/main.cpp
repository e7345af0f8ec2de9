// quillmere-host: the command-line invite modes when the first argument begins with "--invite",
// the application otherwise.
#include "host/app/application.h"
#include "host/app/entry.h"

int main(int argc, char** argv) {
    if (const auto status = qm::host::app::runCommandLine(argc, argv)) return *status;
    return qm::host::app::runApplication(argc, argv);
}
