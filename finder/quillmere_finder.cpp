// quillmere-finder: the file manager's "Send to iPhone" action. It turns the selected items
// (paths, or file:// links) into one send link and asks the desktop to open it, which hands it to
// Quillmere Host. Nothing is opened without items; the opener's result is not examined.
#include "finder/send_link.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    char here[PATH_MAX];
    const std::string folder = ::getcwd(here, sizeof here) ? here : "";
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        auto path = qm::finder::absolutePath(argv[i], folder);
        if (!path.empty()) paths.push_back(std::move(path));
    }
    if (paths.empty()) return 0;
    const std::string link = qm::finder::sendLink(paths);
    const char* opener = "xdg-open";
    char* const args[] = {const_cast<char*>(opener), const_cast<char*>(link.c_str()), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, opener, nullptr, nullptr, args, environ) != 0) return 0;
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}
