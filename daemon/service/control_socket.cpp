/*
 * Builds the control folder and its listening socket, then hands the socket to the control thread.
 * The parent folder is opened first and the folder is looked up, cleared, made and reopened by
 * name relative to that descriptor; from then on the folder's own descriptor is what gets its
 * owner, mode and socket. A last comparison of device and inode numbers confirms that the name
 * still leads to the folder being held. Each failure returns its text at once, and the Descriptor
 * objects close whatever was open.
 */
#include "daemon/service/control_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "daemon/control/control.h"
#include "daemon/service/install.h"
#include "daemon/service/log.h"

namespace quillmered::service {
namespace {

// Owns one file descriptor and closes it on every way out of the set-up. It can't be copied, since
// two owners would close the same number twice; release() leaves -1 behind, which the destructor
// skips.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string errno_text() { return std::strerror(errno); }

// An inode number is unique only within its device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

constexpr const char* socket_name = "control.sock";

}  // namespace

std::optional<std::string> open_control_socket(const std::string& folder, const ControlSetupHook& hook) {
    const unsigned group = platform::service_group();
    const auto slash = folder.find_last_of('/');
    // "/run/ctl" gives parent "/run" and name "ctl", "/ctl" gives "/" and "ctl", and a bare "ctl"
    // gives "." and "ctl". A trailing slash leaves the name empty, which is refused below.
    const std::string parent_path =
        slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
    const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return folder + " names no folder";

    Descriptor parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return "can't open " + parent_path + ": " + errno_text();
    struct stat found {};
    // Looks at the name itself, not at what a link there points to. ENOENT is the ordinary first
    // start and goes straight on to making the folder.
    if (::fstatat(parent.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return folder + ": " + errno_text();
    } else if (!S_ISDIR(found.st_mode)) {
        if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return folder + ": " + errno_text();
        say("removed " + folder + ", which was " + (S_ISLNK(found.st_mode) ? "a symbolic link" : "not a folder") +
             ", to make the control folder there");
    } else if (found.st_uid != ::geteuid()) {
        // Moved aside rather than deleted: whatever another user put there stays theirs.
        const std::string aside = name + ".moved-" + std::to_string(::getpid());
        if (::renameat(parent.get(), name.c_str(), parent.get(), aside.c_str()) != 0)
            return folder + ": " + errno_text();
        say("moved " + folder + ", which another user owned, to " + parent_path + "/" + aside);
    }
    // Made private first; the group gets in only once the folder is known to be ours.
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return folder + ": " + errno_text();
    if (hook) hook(ControlSetupStep::folder_made);

    // mkdirat also passes when something already has the name, so this open decides what is really
    // there: a link or a plain file fails here, and the owner is checked on the descriptor next.
    Descriptor dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
            return folder + " was replaced by a link or a file during set-up; leaving it alone";
        return folder + ": " + errno_text();
    }
    struct stat held {};
    if (::fstat(dir.get(), &held) != 0) return folder + ": " + errno_text();
    if (held.st_uid != ::geteuid())
        return folder + " was replaced by another user's folder during set-up; leaving it alone";
    // The group is set before the mode opens the folder to it; the other way round, whichever
    // group the folder had before would get in for a moment.
    if (::fchown(dir.get(), 0, group) != 0 || ::fchmod(dir.get(), 0750) != 0) return folder + ": " + errno_text();

    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    if (::unlinkat(dir.get(), socket_name, 0) != 0 && errno != ENOENT) return folder + ": " + errno_text();
    // Bound through the descriptor's own name in /proc, so the socket lands in the folder we
    // hold whatever the path now leads to; the umask gives it its mode as it is made.
    const std::string bound_path = "/proc/self/fd/" + std::to_string(dir.get()) + "/" + socket_name;
    sockaddr_un addr{};
    // The terminating zero must fit as well, so a path exactly as long as sun_path is refused.
    if (bound_path.size() >= sizeof addr.sun_path) return std::string("the socket path is too long");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, bound_path.c_str(), bound_path.size() + 1);
    Descriptor sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return errno_text();
    // Sockets are created with 0777 less the mask, so 0117 gives 0660. The mask belongs to the
    // whole process, hence it is put back right after the bind.
    const mode_t old_mask = ::umask(0117);
    const int bound = ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) return "can't make the control socket: " + std::string(std::strerror(bind_errno));
    if (::fchownat(dir.get(), socket_name, 0, group, AT_SYMLINK_NOFOLLOW) != 0 || ::listen(sock.get(), SOMAXCONN) != 0)
        return "can't set up the control socket: " + errno_text();
    if (hook) hook(ControlSetupStep::socket_bound);

    // The socket is only found by its path: it must still lead to the folder we set up.
    struct stat now_at_path {};
    if (::fstatat(parent.get(), name.c_str(), &now_at_path, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(now_at_path, held)) {
        (void)::unlinkat(dir.get(), socket_name, 0);
        return folder + " was replaced during set-up; leaving it alone";
    }

    control::Access access;
    if (group != 0) access.group = group;
    auto shared = std::make_shared<control::Shared>(std::make_unique<control::ThisMachine>(), access);
    shared->log = [](std::string_view text) { say(text); };
    if (!control::listen(sock.get(), shared)) return std::string("can't start the control thread");
    // The control thread serves this descriptor from here on; without the release, the destructor
    // would close it on return.
    sock.release();
    return std::nullopt;
}

}  // namespace quillmered::service
