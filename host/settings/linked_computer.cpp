#include "host/settings/linked_computer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qm::host::views {

std::string linkedComputerStatusLine(const std::string& overlayAddress, const std::optional<mesh::DeviceHealth>& health,
                                     const std::function<std::optional<std::string>(const std::string&)>& nameForKey) {
    std::string path;
    if (!health) path = "Paired \u00B7 Waiting for a path";
    else if (health->route == "none") path = "Not connected";
    else path = health->routeText(nameForKey);
    return overlayAddress + " \u00B7 " + path;
}

std::string removeHelp(const std::string& name) {
    return "Stops this Mac accepting " + name + ". Add Computer lets it back in.";
}

std::vector<std::string> pingCommand(const std::string& program, const std::string& address) {
    return {program, "-n", "-c", "2", "-W", "1.5", address};
}

bool runQuietly(const std::vector<std::string>& command) {
    if (command.empty()) return false;
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int failed = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ConnectionTest::start(Probe probe, const Spawn& spawn, std::function<void()> changed) {
    if (checking_) return;
    checking_ = true;
    if (changed) changed();
    std::weak_ptr<bool> alive = alive_;
    spawn(std::move(probe), [this, alive, changed = std::move(changed)](bool answered) {
        if (alive.expired()) return;
        result_ = answered ? answeredText : noReplyText;
        checking_ = false;
        if (changed) changed();
    });
}

}  // namespace qm::host::views
