#include "platform/applications/running_apps.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace qm::platform_applications {
namespace {

std::string launchedDesktopFile(const std::string& procDir) {
    std::ifstream in(procDir + "/environ", std::ios::binary);
    constexpr std::string_view key = "GIO_LAUNCHED_DESKTOP_FILE=";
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

std::set<std::string> runningIDs(const std::vector<DesktopApp>& apps, const std::vector<std::int64_t>& pids,
                                 const std::string& procRoot) {
    std::map<std::string, std::string> byPath, byProgram;
    for (const auto& app : apps) {
        byPath.emplace(app.path, app.id);
        auto program = baseName(execProgram(app.entry.exec));
        if (!program.empty()) byProgram.emplace(program, app.id);
    }
    std::set<std::string> out;
    for (auto pid : pids) {
        if (pid <= 0) continue;
        const std::string dir = procRoot + "/" + std::to_string(pid);
        if (auto it = byPath.find(launchedDesktopFile(dir)); it != byPath.end()) {
            out.insert(it->second);
            continue;
        }
        std::error_code ec;
        auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
        if (ec) continue;
        if (auto it = byProgram.find(baseName(exe.string())); it != byProgram.end()) out.insert(it->second);
    }
    return out;
}

}  // namespace qm::platform_applications
