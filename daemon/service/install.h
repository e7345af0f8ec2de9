// Installing quillmered as a systemd service: the unit file, the "quillmere" group whose
// members may use the control socket, and enabling it. The unit folder and the command runner
// are parameters so that tests never touch the system. Main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/service_paths.h"
#include "daemon/service/service_folder.h"

namespace quillmered::service::platform {

// Runs a program with arguments; nothing on success, else the failure text.
using Command = std::function<std::optional<std::string>(const std::vector<std::string>&)>;
std::optional<std::string> run_command(const std::vector<std::string>& argv);

struct Installer {
    std::string unit_folder = "/etc/systemd/system";
    // The daemon's log, made 0640 root:quillmere so that the host, a member of the group, can
    // read why the daemon stopped while others cannot.
    std::string log_file = std::string(qm::paths::log_file);
    std::string program;  // the daemon's path for ExecStart
    Command command = run_command;
};

inline constexpr const char* unit_name = "quillmered.service";
inline constexpr const char* group_name = qm::paths::service_group.data();

// The unit's text for a daemon at `program`.
std::string unit_text(const std::string& program);

// Nothing on success, else what failed.
std::optional<std::string> install(const Installer& installer);
std::optional<std::string> uninstall(const Installer& installer);

}  // namespace quillmered::service::platform
