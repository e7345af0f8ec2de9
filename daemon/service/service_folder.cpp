#include "daemon/service/service_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/files.h"
#include "platform/files/service_paths.h"

namespace quillmered::service::platform {

unsigned service_group() {
    if (const group* g = ::getgrnam(qm::paths::service_group.data())) return g->gr_gid;
    return 0;
}

}  // namespace quillmered::service::platform

namespace quillmered::service {
namespace {

void mkdirs(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at)
        if (at == path.size() || path[at] == '/') (void)::mkdir(path.substr(0, at).c_str(), 0777);
}

}  // namespace

std::optional<std::string> prepare_dir(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) mkdirs(path.substr(0, slash));
    // Made private; the group gets in only once the folder we hold is known to be ours.
    (void)::mkdir(path.c_str(), 0700);
    qm::files::File folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const bool linked = !folder.valid() && errno == ELOOP;
    // A folder reached through a link someone made is used as it is: its owner and mode are never
    // changed through the link, which could lead anywhere.
    if (linked) folder = qm::files::File(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::nullopt;  // the failures show when the key or the files are used
    struct stat sb {};
    if (::fstat(folder.get(), &sb) != 0) return std::nullopt;
    if (!linked && ::geteuid() == 0 && sb.st_uid == 0) {
        // Root's and the service group's (the host application writes peers.json and knocks.json
        // as a member), nobody else's: the files name devices, keys and addresses. New files
        // take the folder's group. A failure here shows when the files are used.
        (void)::fchown(folder.get(), 0, platform::service_group());
        (void)::fchmod(folder.get(), service_folder_mode);
        return std::nullopt;
    }
    // A folder we don't own keeps its owner and mode, but one anybody may write into would let
    // anybody plant the files the daemon trusts.
    if ((sb.st_mode & S_IWOTH) != 0)
        return "the service folder " + path + " may be written by anyone; refusing to use it";
    return std::nullopt;
}

}  // namespace quillmered::service
