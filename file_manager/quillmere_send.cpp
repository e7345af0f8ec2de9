// quillmere-send: the file manager's "Send to Phone" action. It turns the selected items (paths,
// or file:// links) into one send link and asks the desktop to open it, which hands it to
// Quillmere Host. Nothing is opened without items; the opener's result is not examined.
// "--help" and "--version" are answered at once; after "--" every argument is an item.
#include "constants/build_version.h"
#include "file_manager/send_link.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr const char* usage =
    "Usage: quillmere-send [--] FILE...\n"
    "Hands the files to the running Quillmere Host, which sends them to a phone once you allow it\n"
    "(through the quillmere-host: link and xdg-open). The file managers' \"Send to Phone\" action runs it.\n"
    "  --help     this text\n"
    "  --version  the version\n";

}  // namespace

int main(int argc, char** argv) {
    char here[PATH_MAX];
    const std::string folder = ::getcwd(here, sizeof here) ? here : "";
    std::vector<std::string> paths;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (options && argument == "--") {
            options = false;
            continue;
        }
        if (options && argument == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (options && argument == "--version") {
            std::printf("quillmere-send %s\n", qm::constants::build_version());
            return 0;
        }
        if (options && argument.size() > 1 && argument.front() == '-') {
            std::fprintf(stderr, "quillmere-send: unknown option \"%s\" (a file of that name: quillmere-send -- %s)\n%s",
                         argv[i], argv[i], usage);
            return 2;
        }
        auto path = qm::file_manager::absolutePath(argument, folder);
        if (!path.empty()) paths.push_back(std::move(path));
    }
    if (paths.empty()) return 0;
    const std::string link = qm::file_manager::sendLink(paths);
    const char* opener = "xdg-open";
    char* const args[] = {const_cast<char*>(opener), const_cast<char*>(link.c_str()), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, opener, nullptr, nullptr, args, environ) != 0) return 0;
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}
