// quillmered's entry: the command words go to the command-line tool, a few options are
// answered at once, anything else is refused with the usage text, and otherwise the service
// starts: service folder, key, stop signals, control socket (as root), service loop.
// Main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmered::service {

// `args` as main receives them, element 0 the program's path; returns the exit status.
int main_entry(const std::vector<std::string>& args);

// The service folder's mode when root runs the daemon: root and the service group (setgid, so
// files made in it belong to the group), nobody else.
inline constexpr unsigned service_folder_mode = 02770;

// Creates the folder (and missing parents). As root, a folder that root owns (made now or
// before) is given to root and the service group with `service_folder_mode`, through its
// descriptor and never through a link. Other folders keep their owner and mode; one that anybody
// may write is refused with a text.
std::optional<std::string> prepare_dir(const std::string& path);

}  // namespace quillmered::service
