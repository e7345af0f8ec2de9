// Where quillmered keeps its things on Linux: the service folder and the names of the files in
// it, the log, the control socket and the hosts file. Defined once here; every path can be
// overridden on the daemon's command line (--dir, --hosts). Constants only; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm::paths {

inline constexpr std::string_view service_folder = "/var/lib/quillmere";
inline constexpr std::string_view log_file = "/var/log/quillmered.log";
inline constexpr std::string_view control_socket = "/run/quillmere/control.sock";
inline constexpr std::string_view hosts_file = "/etc/hosts";
// The group whose members share the service folder, the log and the control socket with root.
inline constexpr std::string_view service_group = "quillmere";

// Names of the files inside the service folder.
inline constexpr std::string_view peers_file = "peers.json";
inline constexpr std::string_view peers_lock_file = "peers.json.lock";
inline constexpr std::string_view grants_file = "grants.json";
inline constexpr std::string_view knocks_file = "knocks.json";
inline constexpr std::string_view status_file = "status.json";
inline constexpr std::string_view status_temp_file = "status.json.new";
inline constexpr std::string_view service_memory_file = "service.json";
inline constexpr std::string_view path_memory_file = "paths.json";
inline constexpr std::string_view key_file = "key";

// Size bounds for files that other programs write into the group-writable service folder.
inline constexpr std::size_t foreign_file_limit = 4 * 1024 * 1024;
inline constexpr std::size_t knocks_file_limit = 1024 * 1024;

}  // namespace qm::paths
