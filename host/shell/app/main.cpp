// quillmere-host: "--help" and "--version" answered at once (no display, nothing started), the
// command-line invite modes when the first argument begins with "--invite", the application
// otherwise.
#include <cstdio>
#include <cstring>
#include <string>

#include "constants/build_version.h"
#include "host/linking/invite_requests/command_line.h"
#include "host/shell/app/application.h"
#include "host/shell/app/entry.h"

namespace {

// The temporary string lives until printf returns, so the pointer given for the second %s stays
// valid and ends in a zero.
void printHelp() {
    std::printf(
        "Usage: quillmere-host [quillmere-host:LINK]\n"
        "Quillmere Host: use this computer from your phones and other computers.\n"
        "Without arguments it starts, its icon in the tray, or shows the one already running;\n"
        "a quillmere-host: link (the file managers' \"Send to Phone\" opens one) goes to the running host.\n"
        "\n"
        "Invites from a terminal:\n"
        "%s\n"
        "\n"
        "  --help     this text\n"
        "  --version  the version\n",
        std::string(qm::host::invite_requests::usageText).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is compared, so "--help" after another argument does not print this
    // text.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printHelp();
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quillmere-host %s\n", qm::constants::build_version());
        return 0;
    }
    // Tests whether there is a status, not its value: an invite command that ends with 0 also
    // stops here, and the application starts only when there is none.
    if (const auto status = qm::host::app::runCommandLine(argc, argv)) return *status;
    return qm::host::app::runApplication(argc, argv);
}
