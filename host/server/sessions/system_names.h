// What the host reads of the machine it runs on: the computer's name as the user set it, and
// the folder received files go to. Pure readers over the files' text beside the ones that read
// the system; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::host::server {

// A shell-style assignment's value from a file of KEY=value lines (/etc/machine-info,
// user-dirs.dirs): quotes removed, backslash escapes inside double quotes undone.
std::optional<std::string> assignedValue(std::string_view fileText, std::string_view key);

// PRETTY_HOSTNAME of /etc/machine-info, else the host name, else "Computer".
std::string computerName();
std::string computerName(std::optional<std::string_view> machineInfo, std::optional<std::string> hostName);

// XDG_DOWNLOAD_DIR of the user's user-dirs.dirs ($HOME expanded), else ~/Downloads (which may
// not exist yet); the temporary folder only without a home folder.
std::filesystem::path downloadsFolder();
// Whether the user's user-dirs.dirs names the download folder.
bool downloadsFolderNamed();

}  // namespace qm::host::server
