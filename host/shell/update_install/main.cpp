// quillmere-install-update: the update's privileged step (see update_install.h). "--help" and
// "--version" alone are answered at once, with nothing read or installed.
#include "constants/build_version.h"
#include "host/shell/update_install/update_install.h"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    // These words count only when they stand alone: "--help" beside other words goes on to
    // readArguments, which refuses the line.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::printf(
            "usage: quillmere-install-update --size N --sha256 HEX --signature BASE64 --key BASE64 [--] PACKAGE\n"
            "Quillmere Host's update step, run through pkexec: copies the downloaded package into\n"
            "/var/cache/quillmere/updates, checking its size, SHA-256 and signature as it copies, and\n"
            "installs that copy with apt-get.\n");
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("quillmere-install-update %s\n", qm::constants::build_version());
        return 0;
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string problem;
    const auto request = qm::host::update_install::readArguments(arguments, problem);
    if (!request) {
        std::fprintf(stderr, "quillmere-install-update: %s\n", problem.c_str());
        // Status 2 means the command line could not be read. The installer may end with 2 as well,
        // since install passes its status on, so the line on standard error is what tells the two
        // apart.
        return 2;
    }
    // The setup is read from the environment and not from the arguments, so the command line
    // cannot choose the installer or the folder.
    return qm::host::update_install::install(*request, qm::host::update_install::setupFromEnvironment());
}
