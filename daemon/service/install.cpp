/*
 * Installs and removes the systemd unit by running the system's own tools through the command held
 * in Installer. install() goes step by step: group, log file, unit file, reload, enable; the first
 * step that fails ends it with its text and leaves the earlier ones in place. Each step can be
 * repeated, so running it again after a failure picks up where it stopped.
 */
#include "daemon/service/install.h"
#include "daemon/service/unit_template.h"
#include "daemon/service/log.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/files/files.h"
#include "platform/files/service_paths.h"

namespace quillmered::service::platform {

// Runs the program directly, with no shell, so spaces and quotes in an argument need no escaping.
// A program that can't be started makes the child exit with 127, which is reported as "failed with
// status 127"; one killed by a signal is reported as -1.
std::optional<std::string> run_command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return std::string(std::strerror(errno));
    if (pid == 0) {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal handled during the wait makes waitpid return early with EINTR; the child is still
    // running then, so the wait is resumed.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::string(std::strerror(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    std::string joined;
    for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
    return joined + " failed with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

std::string unit_text(const std::string& program) {
    // The unit is daemon/quillmered.service, the same text CMake installs; only the program is
    // this installation's own.
    std::string text(quillmered_unit_template);
    // The newline at the start of the key ties the match to the beginning of a line. Only the text
    // up to the next newline is replaced, and a key that isn't found leaves the template as it
    // was.
    const auto set_value = [&text](std::string_view key, const std::string& value) {
        const auto at = text.find(key);
        if (at == std::string::npos) return;
        const auto start = at + key.size();
        text.replace(start, text.find('\n', start) - start, value);
    };
    set_value("\nExecStart=", program);
    return text;
}

std::optional<std::string> install(const Installer& in) {
    if (::getgrnam(group_name) == nullptr)
        if (auto e = in.command({"groupadd", "--system", group_name})) return "can't create the group quillmere: " + *e;
    // Made here, before systemd would make it readable by everyone.
    if (auto e = open_log_file(in.log_file)) return "can't prepare " + in.log_file + ": " + *e;
    const std::string unit = in.unit_folder + "/" + unit_name;
    if (auto e = qm::files::replace_file(unit, unit + ".new", unit_text(in.program), 0644, true))
        return "can't write " + unit + ": " + e->text;
    // systemd has to reread its unit files before it can enable the text just written.
    if (auto e = in.command({"systemctl", "daemon-reload"})) return *e;
    if (auto e = in.command({"systemctl", "enable", "--now", unit_name})) return *e;
    return std::nullopt;
}

std::optional<std::string> uninstall(const Installer& in) {
    const std::string unit = in.unit_folder + "/" + unit_name;
    // A unit that is already gone is no failure: stopping it is best effort.
    (void)in.command({"systemctl", "disable", "--now", unit_name});
    if (::unlink(unit.c_str()) != 0 && errno != ENOENT)
        return "can't remove " + unit + ": " + std::strerror(errno);
    // Makes systemd forget the unit whose file is gone.
    if (auto e = in.command({"systemctl", "daemon-reload"})) return *e;
    return std::nullopt;
}

}  // namespace quillmered::service::platform
