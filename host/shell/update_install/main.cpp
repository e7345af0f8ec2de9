// quillmere-install-update: the update's privileged step (see update_install.h).
#include "host/shell/update_install/update_install.h"

#include <cstdio>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string problem;
    const auto request = qm::host::update_install::readArguments(arguments, problem);
    if (!request) {
        std::fprintf(stderr, "quillmere-install-update: %s\n", problem.c_str());
        return 2;
    }
    return qm::host::update_install::install(*request, qm::host::update_install::setupFromEnvironment());
}
