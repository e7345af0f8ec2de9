// The service folder as quillmered and `quillmered join` make it: created with its parents and,
// as root, kept to root and the service group. Any thread; it works through the folder's
// descriptor.
#pragma once

#include <optional>
#include <string>

namespace quillmered::service {

// The service folder's mode when root runs the daemon: root and the service group (setgid, so
// files made in it belong to the group), nobody else.
inline constexpr unsigned service_folder_mode = 02770;

// Creates the folder (and missing parents). As root, a folder that root owns (made now or
// before) is given to root and the service group with `service_folder_mode`, through its
// descriptor and never through a link. Other folders keep their owner and mode; one that anybody
// may write is refused with a text.
std::optional<std::string> prepare_dir(const std::string& path);

}  // namespace quillmered::service

namespace quillmered::service::platform {

// The group of the control socket and service folder: "quillmere" when it exists, else root's.
unsigned service_group();

}  // namespace quillmered::service::platform
