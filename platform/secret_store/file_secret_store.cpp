// Every item is one file named <service>@<account>[@<group>], each part percent-encoded so that
// only [A-Za-z0-9_-] and '%' remain: no name can hold '/', start with '.', or collide with the
// temporary files (".tmp-*") that writes go through.
#include "platform/secret_store/file_secret_store.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/crypto/digests.h"

namespace qm::secret_store {
namespace {

constexpr std::size_t max_file_name = 255;
// Items are keys and small records; anything larger is not one of ours.
constexpr off_t max_item_size = 16 * 1024 * 1024;

bool isPlain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

std::string encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (isPlain(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            crypto::append_hex_upper(out, c);
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Inverse of encode; false for anything encode cannot have produced.
bool decode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (isPlain(static_cast<unsigned char>(c))) {
            out.push_back(c);
        } else {
            return false;
        }
    }
    return true;
}

std::int32_t statusFromErrno(int error) {
    switch (error) {
        case ENOENT: return status_item_not_found;
        case ENAMETOOLONG: return status_param;
        default: return status_io;
    }
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::optional<std::filesystem::path> FileSecretStore::defaultDirectory() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        return std::filesystem::path(dataHome) / "quillmere" / "secrets";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "share" / "quillmere" / "secrets";
    }
    return std::nullopt;
}

std::string FileSecretStore::fileName(const ItemKey& key) {
    std::string name = encode(key.service) + "@" + encode(key.account);
    if (!key.accessGroup.empty()) name += "@" + encode(key.accessGroup);
    return name;
}

std::int32_t FileSecretStore::ensureDirectory() const {
    std::error_code error;
    const auto parent = directory_.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, error);
        if (error) return status_io;
    }
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) return status_io;
    struct stat info {};
    if (::lstat(directory_.c_str(), &info) != 0) return status_io;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return status_io;
    // A directory someone else can read would expose every item: tighten it.
    if ((info.st_mode & 07777) != 0700 && ::chmod(directory_.c_str(), 0700) != 0) return status_io;
    return status_success;
}

ReadResult FileSecretStore::read(const ItemKey& key) const {
    ReadResult result;
    const std::string name = fileName(key);
    if (name.size() > max_file_name) {
        result.status = status_param;
        return result;
    }
    const auto path = directory_ / name;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) {
        result.status = statusFromErrno(errno);
        return result;
    }
    struct stat info {};
    if (::fstat(fd.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > max_item_size) {
        result.status = status_io;
        return result;
    }
    crypto::SecretBytes data(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result.status = status_io;
            return result;
        }
        done += static_cast<std::size_t>(n);
    }
    result.data = std::move(data);
    return result;
}

std::int32_t FileSecretStore::write(const ItemKey& key, crypto::ByteView data) {
    return store(key, data, Placement::replace);
}

std::int32_t FileSecretStore::add(const ItemKey& key, crypto::ByteView data) {
    return store(key, data, Placement::create);
}

std::int32_t FileSecretStore::update(const ItemKey& key, crypto::ByteView data) {
    return store(key, data, Placement::exchange);
}

// Every placement writes a complete temporary file first; only the last step differs. An add
// links it in without replacing (RENAME_NOREPLACE), an update swaps it with the existing item
// (RENAME_EXCHANGE), which fails when there is none, so neither can race a concurrent remove
// or add into the wrong outcome. Filesystems without renameat2 flags fall back to link() for
// the add and to a check before the rename for the update.
std::int32_t FileSecretStore::store(const ItemKey& key, crypto::ByteView data, Placement placement) {
    const std::string name = fileName(key);
    if (name.size() > max_file_name) return status_param;
    const auto target = directory_ / name;
    if (placement == Placement::exchange) {
        // An update of a missing item must not even create the directory; something other
        // than an item file in its place is damage the swap must not move around.
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0) return statusFromErrno(errno);
        if (!S_ISREG(info.st_mode)) return status_io;
    }
    if (const auto status = ensureDirectory(); status != status_success) return status;

    std::string temp = (directory_ / ".tmp-XXXXXX").string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    if (fd.fd < 0) return status_io;
    auto discard = [&](std::int32_t status) {
        if (fd.fd >= 0) ::close(fd.release());
        ::unlink(temp.c_str());
        return status;
    };
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return discard(status_io);
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.fd, 0600) != 0 || ::fsync(fd.fd) != 0) return discard(status_io);
    if (::close(fd.release()) != 0) return discard(status_io);

    switch (placement) {
        case Placement::replace:
            if (::rename(temp.c_str(), target.c_str()) != 0) return discard(status_io);
            break;
        case Placement::create:
            if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
                if (errno == EEXIST) return discard(status_duplicate_item);
                if (errno != EINVAL && errno != ENOSYS) return discard(status_io);
                if (::link(temp.c_str(), target.c_str()) != 0) {
                    return discard(errno == EEXIST ? status_duplicate_item : status_io);
                }
                ::unlink(temp.c_str());
            }
            break;
        case Placement::exchange:
            if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
                ::unlink(temp.c_str());  // now the previous version
                break;
            }
            if (errno == ENOENT) return discard(status_item_not_found);
            if (errno != EINVAL && errno != ENOSYS) return discard(status_io);
            {
                struct stat info {};
                if (::lstat(target.c_str(), &info) != 0) return discard(statusFromErrno(errno));
            }
            if (::rename(temp.c_str(), target.c_str()) != 0) return discard(status_io);
            break;
    }
    // Make the rename itself durable.
    Fd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
    return status_success;
}

std::int32_t FileSecretStore::remove(const ItemKey& key) {
    const std::string name = fileName(key);
    if (name.size() > max_file_name) return status_param;
    if (::unlink((directory_ / name).c_str()) != 0) return statusFromErrno(errno);
    return status_success;
}

ListResult FileSecretStore::list(std::string_view service, std::string_view accessGroup) const {
    ListResult result;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory_.c_str()));
    if (!dir) {
        // No directory yet means nothing was ever stored.
        if (errno != ENOENT) result.status = status_io;
        return result;
    }
    const std::string prefix = encode(service) + "@";
    const std::string suffix = accessGroup.empty() ? "" : "@" + encode(accessGroup);
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name.front() == '.' || !name.starts_with(prefix)) continue;
        std::string_view rest = name.substr(prefix.size());
        if (!suffix.empty()) {
            if (!rest.ends_with(suffix)) continue;
            rest.remove_suffix(suffix.size());
        }
        if (rest.find('@') != std::string_view::npos) continue;  // another group's item
        std::string account;
        if (decode(rest, account)) result.accounts.push_back(std::move(account));
    }
    std::sort(result.accounts.begin(), result.accounts.end());
    return result;
}

}  // namespace qm::secret_store
