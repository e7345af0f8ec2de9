#include "host/services/ssh/ssh_setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/server/log/host_log.h"
#include "kit/channel/authorized_keys.h"
#include "kit/channel/utf8_text.h"
#include "kit/coding/uuid.h"

namespace qm::host::ssh {
namespace AK = channel::AuthorizedKeys;
namespace fs = std::filesystem;

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) out.emplace_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::optional<std::string> readWhole(const fs::path& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

fs::path keysFile(const fs::path& home) { return home / ".ssh" / "authorized_keys"; }

enum class Rewrite { unchanged, rewritten, failed };

// Drops the pieces `drop` picks, keeping every other byte (blank pieces, the final line feed or
// its absence, pieces that are not UTF-8). An absent file has nothing to drop.
Rewrite rewriteAuthorizedKeys(const fs::path& home, const std::function<bool(std::string_view)>& drop,
                              std::string& why) {
    const fs::path file = keysFile(home);
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Rewrite::unchanged;
        why = std::strerror(errno);
        return Rewrite::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a plain file";
        return Rewrite::failed;
    }
    const auto contents = readWhole(file);
    if (!contents) {
        why = std::strerror(errno);
        return Rewrite::failed;
    }
    std::string out;
    bool dropped = false;
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = contents->find('\n', start);
        const std::string_view piece =
            std::string_view(*contents).substr(start, end == std::string::npos ? std::string::npos : end - start);
        const bool decodes = channel::validUtf8(piece) == piece;
        if (decodes && drop(piece)) {
            dropped = true;
        } else {
            if (!first) out.push_back('\n');
            out += piece;
            first = false;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!dropped) return Rewrite::unchanged;

    const fs::path temporary = file.parent_path() / (".authorized_keys." + coding::Uuid::random().text());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::strerror(errno);
        return Rewrite::failed;
    }
    bool ok = writeAll(fd, out);
    if (!ok) why = "short write";
    if (ok && ::fchmod(fd, st.st_mode & 0777) != 0) {
        ok = false;
        why = std::strerror(errno);
    }
    if (ok) (void)::fchown(fd, st.st_uid, st.st_gid);  // only root can give it away; the same owner needs nothing
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        why = std::strerror(errno);
    }
    ::close(fd);
    if (ok && ::rename(temporary.c_str(), file.c_str()) != 0) {
        ok = false;
        why = std::strerror(errno);
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return Rewrite::failed;
    }
    return Rewrite::rewritten;
}

bool removal(const fs::path& home, std::string_view who, const std::function<bool(std::string_view)>& drop) {
    std::string why;
    if (rewriteAuthorizedKeys(home, drop, why) != Rewrite::failed) return true;
    hostLog("ssh: couldn't remove the key of " + std::string(who) + " from ~/.ssh/authorized_keys (" + why + ")");
    return false;
}

std::optional<std::string> deviceOf(std::string_view line) {
    if (!AK::isMarkedWithPrefix(line, markerPrefix)) return std::nullopt;
    const auto parts = fields(line);
    return parts.back().substr(markerPrefix.size());
}

std::vector<std::string_view> lines(std::string_view contents) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= contents.size()) {
        const std::size_t end = std::min(contents.find('\n', start), contents.size());
        if (end > start) out.push_back(contents.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

runtime::SerialQueue& authorizedKeysQueue() {
    static runtime::SerialQueue queue("quillmere.ssh.authorized-keys");
    return queue;
}

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return {};
}

std::string userName() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
    if (const char* user = std::getenv("USER")) return user;
    return {};
}

std::optional<std::string> install(std::string_view line, const fs::path& home) {
    const auto valid = AK::validated(line);
    if (!valid) return std::string(ssh_text::badKey);
    const fs::path folder = home / ".ssh";
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        std::error_code error;
        fs::create_directories(folder.parent_path(), error);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::string("Couldn't create ~/.ssh (") + std::strerror(errno) + ").";
        }
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string(ssh_text::notAFolder);
    } else if (!S_ISDIR(st.st_mode)) {
        return std::string(ssh_text::notAFolder);
    }

    const fs::path file = keysFile(home);
    std::string contents;
    if (::lstat(file.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return std::string(ssh_text::notAFile);
        contents = channel::validUtf8(readWhole(file).value_or(std::string()));
    }

    const auto parts = fields(*valid);
    const std::string marker = parts.back();
    bool append = AK::adding(*valid, contents).has_value();
    if (!append) {
        // The key is there already: ours, the user's own (left as it is), or only other devices'.
        bool usable = false;
        for (const auto existing : lines(contents)) {
            if (!AK::sameKey(existing, *valid)) continue;
            if (AK::isMarked(existing, marker) || !AK::isMarkedWithPrefix(existing, markerPrefix)) usable = true;
        }
        if (usable) return std::nullopt;
        append = true;
    }

    std::string bytes;
    if (!contents.empty() && contents.back() != '\n') bytes.push_back('\n');
    bytes += *valid;
    bytes.push_back('\n');
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("Couldn't open ~/.ssh/authorized_keys (") + std::strerror(errno) + ").";
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(bytes.size())) return std::string(ssh_text::shortWrite);
    return std::nullopt;
}

bool removeKeys(const fs::path& home, std::string_view device) {
    const std::string marker = std::string(markerPrefix) + std::string(device);
    return removal(home, "device " + std::string(device),
                   [&](std::string_view piece) { return AK::isMarked(piece, marker); });
}

bool removeAllKeys(const fs::path& home) {
    return removal(home, "every device",
                   [](std::string_view piece) { return AK::isMarkedWithPrefix(piece, markerPrefix); });
}

bool removeKeysExcept(const fs::path& home, const std::function<bool(std::string_view)>& keep) {
    return removal(home, "devices no longer allowed", [&](std::string_view piece) {
        const auto device = deviceOf(piece);
        return device && !keep(*device);
    });
}

wire::SSHInfo info(const std::optional<std::string>& key, std::string_view device, const fs::path& home,
                   const SSHSetupOptions& options) {
    wire::SSHInfo out;
    out.username = userName();
    out.remoteLogin = remoteLoginIsOn(options);
    out.hostKeys = readHostKeys(options.hostKeyFolder);
    out.hostName = localHostName();
    if (!key) return out;
    const auto valid = AK::validated(*key);
    if (!valid) {
        out.problem = std::string(ssh_text::badKey);
        return out;
    }
    const auto parts = fields(*valid);
    const std::string marked = parts[0] + " " + parts[1] + " " + std::string(markerPrefix) + std::string(device);
    if (auto problem = install(marked, home)) {
        out.problem = std::move(problem);
    } else {
        out.keyInstalled = true;
    }
    return out;
}

bool remoteLoginIsOn(const SSHSetupOptions& options) {
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.probePort);
    if (::inet_pton(AF_INET, options.probeAddress.c_str(), &address.sin_addr) != 1) return false;
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

std::optional<std::string> readHostKey(std::string_view type, const fs::path& folder) {
    std::ifstream in(folder / ("ssh_host_" + std::string(type) + "_key.pub"), std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string flat = channel::validUtf8(text);
    // A key file without a comment ends with its key and a line break.
    for (char& c : flat) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    const auto parts = fields(flat);
    if (parts.size() < 2) return std::nullopt;
    return parts[0] + " " + parts[1];
}

std::vector<std::string> readHostKeys(const fs::path& folder) {
    std::vector<std::string> out;
    for (const std::string_view type : {"ed25519", "ecdsa", "rsa"}) {
        if (auto key = readHostKey(type, folder)) out.push_back(std::move(*key));
    }
    return out;
}

std::optional<std::string> localHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    std::string text(name);
    // The local network knows the first label only.
    text = text.substr(0, text.find('.'));
    return text + ".local";
}

}  // namespace qm::host::ssh
