#include "platform/applications/running_apps.h"

#include "platform/files/files.h"

#include <filesystem>
#include <sstream>

namespace qm::platform_applications {
namespace {

std::string launchedDesktopFile(const std::string& procDir) {
    // Read in one go: the process can end while it is read, which fails the read with ESRCH.
    const auto read = qm::files::read_plain(procDir + "/environ", 1 << 20);
    if (!read.ok()) return {};
    constexpr std::string_view key = "GIO_LAUNCHED_DESKTOP_FILE=";
    std::istringstream in(*read.value);
    std::string var;
    while (std::getline(in, var, '\0'))
        if (var.starts_with(key)) return var.substr(key.size());
    return {};
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const DesktopApp* applicationOfProcess(const std::vector<DesktopApp>& apps, std::int64_t pid,
                                       const std::string& procRoot) {
    if (pid <= 0) return nullptr;
    const std::string dir = procRoot + "/" + std::to_string(pid);
    const std::string launched = launchedDesktopFile(dir);
    if (!launched.empty()) {
        for (const auto& app : apps)
            if (app.path == launched) return &app;
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    if (ec) return nullptr;
    const std::string program = baseName(exe.string());
    for (const auto& app : apps)
        if (!program.empty() && baseName(execProgram(app.entry.exec)) == program) return &app;
    return nullptr;
}

std::set<std::string> runningIDs(const std::vector<DesktopApp>& apps, const std::vector<std::int64_t>& pids,
                                 const std::string& procRoot) {
    std::set<std::string> out;
    for (auto pid : pids)
        if (const auto* app = applicationOfProcess(apps, pid, procRoot)) out.insert(app->id);
    return out;
}

}  // namespace qm::platform_applications
