#include "core/keys/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/keys/key_text.h"

namespace quillmere_net::keys {

namespace {

FileError system_error(int err) {
    return FileError{std::error_code(err, std::generic_category()), std::strerror(err)};
}

FileError invalid(std::string message) {
    return FileError{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

KeyResult load(const std::string& path) {
    KeyResult out;
    auto opened = open_private(path);
    if (!opened.fd) {
        out.error = opened.error;
        return out;
    }
    struct stat st {};
    if (fstat(opened.fd->get(), &st) != 0) {
        out.error = system_error(errno);
        return out;
    }
    if (st.st_size >= 67) {
        out.error = invalid("invalid network key length");
        return out;
    }
    char buf[68];
    std::size_t got = 0;
    while (got < 67) {
        ssize_t n = ::read(opened.fd->get(), buf + got, 67 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.error = system_error(errno);
            qm::crypto::wipe(buf, sizeof buf);
            return out;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got >= 67) {
        qm::crypto::wipe(buf, sizeof buf);
        out.error = invalid("invalid network key length");
        return out;
    }
    auto key = unhex32(std::string_view(buf, got));
    qm::crypto::wipe(buf, sizeof buf);
    if (!key) {
        out.error = invalid("invalid network key");
        return out;
    }
    out.key = NodeKey(*key);
    qm::crypto::wipe(key->data(), key->size());
    return out;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

OpenResult open_private(const std::string& path) {
    OpenResult out;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // A symbolic link is refused like any other unsafe file.
        if (err == ELOOP) {
            out.error = FileError{std::make_error_code(std::errc::permission_denied),
                                  "unsafe key owner or permissions"};
        } else {
            out.error = system_error(err);
        }
        return out;
    }
    Fd file(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        out.error = system_error(errno);
        return out;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0600) {
        out.error = FileError{std::make_error_code(std::errc::permission_denied),
                              "unsafe key owner or permissions"};
        return out;
    }
    out.fd = std::move(file);
    return out;
}

KeyResult load_or_create_key(const std::string& path) {
    KeyResult loaded = load(path);
    if (loaded.key || loaded.error.code != std::errc::no_such_file_or_directory) return loaded;

    Key32 secret{};
    qm::crypto::random_bytes(secret);
    secret[0] &= 248;
    secret[31] &= 127;
    secret[31] |= 64;
    NodeKey key(secret);
    qm::crypto::wipe(secret.data(), secret.size());
    Key32 pub = key.public_key();
    std::string temp = path + ".new-" + hex(pub);

    KeyResult out;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        out.error = system_error(errno);
        return out;
    }
    Fd file(fd);
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        out.error = system_error(err);
        return out;
    };
    // The umask may have taken bits away; the file must be exactly 0600.
    if (fchmod(fd, 0600) != 0) return fail(errno);
    std::string text = hex(key.bytes());
    std::size_t put = 0;
    while (put < text.size()) {
        ssize_t n = ::write(fd, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            qm::crypto::wipe(text.data(), text.size());
            return fail(err);
        }
        put += static_cast<std::size_t>(n);
    }
    qm::crypto::wipe(text.data(), text.size());
    while (fsync(fd) != 0) {
        if (errno != EINTR) return fail(errno);
    }
    if (::link(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        if (err == EEXIST) return load(path);
        out.error = system_error(err);
        return out;
    }
    ::unlink(temp.c_str());
    out.key = std::move(key);
    return out;
}

}  // namespace quillmere_net::keys
