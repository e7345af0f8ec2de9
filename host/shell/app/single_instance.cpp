#include "host/shell/app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fstream>

namespace qm::host::app {

namespace {

constexpr std::size_t maxLine = 64 * 1024;
constexpr const char* socketName = "quillmere-host.socket";

// The address of the socket at `path`. A path longer than an address holds (a deep home folder)
// is reached through a descriptor of its folder, /proc/self/fd/N/name, kept while the address is.
class SocketAddress {
public:
    explicit SocketAddress(const std::filesystem::path& path) {
        address_.sun_family = AF_UNIX;
        std::string text = path.string();
        if (text.size() >= sizeof address_.sun_path) {
            folder_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folder_ < 0) return;
            text = "/proc/self/fd/" + std::to_string(folder_) + "/" + path.filename().string();
            if (text.size() >= sizeof address_.sun_path) return;
        }
        std::memcpy(address_.sun_path, text.c_str(), text.size() + 1);
        ok_ = true;
    }
    ~SocketAddress() {
        if (folder_ >= 0) ::close(folder_);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool ok() const { return ok_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof address_; }

private:
    sockaddr_un address_{};
    int folder_ = -1;
    bool ok_ = false;
};

// The person's own home folder: $HOME, else the account's.
std::optional<std::filesystem::path> homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir && *account->pw_dir == '/')
        return std::filesystem::path(account->pw_dir);
    return std::nullopt;
}

// The start of this machine's id, so that a home shared by several machines keeps one socket
// each; empty where the machine has none.
std::string machineTag() {
    std::ifstream file("/etc/machine-id");
    std::string id;
    if (!(file >> id) || id.size() < 8) return {};
    for (const char c : id.substr(0, 8))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    return id.substr(0, 8);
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
    const SocketAddress address(path);
    if (!address.ok()) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, address.get(), address.size()) != 0) {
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
    // Without a runtime folder, a folder of the person's own state folder: never one of a shared
    // folder, where another user could make it first.
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
        state = xdg;
    } else if (const auto home = homeFolder()) {
        state = *home / ".local" / "state";
    } else {
        if (problem) *problem = "no runtime folder and no home folder";
        return std::nullopt;
    }
    const std::filesystem::path folder = state / "quillmere" / "instance";
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (problem) *problem = folder.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Used only when it is a folder (not a link to one) of this user's, private.
    if (!isPrivateFolder(folder, problem)) return std::nullopt;
    const std::string tag = machineTag();
    return folder / (tag.empty() ? std::string(socketName) : "quillmere-host-" + tag + ".socket");
}

SingleInstance::SingleInstance(std::filesystem::path path) : path_(std::move(path)) {
    const SocketAddress address(path_);
    if (!address.ok()) {
        problem_ = "no socket address for " + path_.string();
        return;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            problem_ = std::strerror(errno);
            return;
        }
        if (::bind(fd, address.get(), address.size()) == 0 && ::listen(fd, 16) == 0) {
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
