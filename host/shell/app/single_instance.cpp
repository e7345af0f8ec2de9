#include "host/shell/app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qm::host::app {

namespace {

constexpr std::size_t maxLine = 64 * 1024;
constexpr const char* socketName = "quillmere-host.socket";

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// A folder only this user can enter and change.
bool isPrivateFolder(const std::filesystem::path& path, std::string* problem) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (problem) *problem = path.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        if (problem) *problem = path.string() + " is not a private folder of this user";
        return false;
    }
    return true;
}

int connectTo(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!fillAddress(path, address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<std::filesystem::path> SingleInstance::socketPath(std::string* problem) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        if (isPrivateFolder(runtime, problem)) return std::filesystem::path(runtime) / socketName;
        return std::nullopt;
    }
    const std::filesystem::path folder = "/tmp/quillmere-host-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (problem) *problem = folder.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Someone else may have made it first: it is used only when it is ours and private.
    if (!isPrivateFolder(folder, problem)) return std::nullopt;
    return folder / socketName;
}

SingleInstance::SingleInstance(std::filesystem::path path) : path_(std::move(path)) {
    sockaddr_un address;
    if (!fillAddress(path_, address)) {
        problem_ = "socket path too long: " + path_.string();
        return;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            problem_ = std::strerror(errno);
            return;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) {
            listener_ = fd;
            return;
        }
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE) {
            problem_ = std::strerror(error);
            return;
        }
        // A socket that nobody answers on is left from an instance that ended: take its place.
        const int other = connectTo(path_);
        if (other >= 0) {
            ::close(other);
            return;
        }
        ::unlink(path_.c_str());
    }
}

SingleInstance::~SingleInstance() {
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(path_.c_str());
    }
}

void SingleInstance::acceptPending(const std::function<void(const std::string& line)>& onLine) {
    if (listener_ < 0) return;
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred peer{};
        socklen_t size = sizeof peer;
        const bool sameUser = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
        std::string line;
        if (sameUser) {
            // The launcher writes its line and closes; a silent peer gets a second at most.
            char buffer[4096];
            while (line.size() <= maxLine && line.find('\n') == std::string::npos) {
                pollfd wait{fd, POLLIN, 0};
                if (::poll(&wait, 1, 1000) <= 0) break;
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                line.append(buffer, std::size_t(n));
            }
        }
        ::close(fd);
        if (!sameUser || line.size() > maxLine) continue;
        const auto end = line.find('\n');
        if (end == std::string::npos) continue;
        line.resize(end);
        onLine(line);
    }
}

bool SingleInstance::handOff(const std::filesystem::path& path, const std::string& line) {
    const int fd = connectTo(path);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    ::close(fd);
    return sent == text.size();
}

}  // namespace qm::host::app
