#include "platform/files/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::files {
namespace {

Error system_error(int err, std::string_view what) {
    std::error_code code(err, std::generic_category());
    std::string text(what);
    if (!text.empty()) text += ": ";
    text += code.message();
    return Error{code, text};
}

}  // namespace

Error errno_error(std::string_view what) { return system_error(errno, what); }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

Result<File> open_private(const std::string& path) {
    File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        // A link at the path fails with ELOOP; it is as unsafe as a wrong owner.
        if (errno == ELOOP) return {std::nullopt, Error{std::make_error_code(std::errc::permission_denied), std::string(unsafe_text)}};
        return {std::nullopt, errno_error("")};
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return {std::nullopt, errno_error("")};
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600)
        return {std::nullopt, Error{std::make_error_code(std::errc::permission_denied), std::string(unsafe_text)}};
    return {std::move(file), {}};
}

Result<File> open_plain(const std::string& path) {
    File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        // A link at the name fails with ELOOP: whoever planted it chose what we would read.
        if (errno == ELOOP)
            return {std::nullopt, Error{std::make_error_code(std::errc::too_many_symbolic_link_levels),
                                        "a symbolic link, not a regular file"}};
        return {std::nullopt, errno_error("")};
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return {std::nullopt, errno_error("")};
    if (!S_ISREG(st.st_mode))
        return {std::nullopt, Error{std::make_error_code(std::errc::invalid_argument), "not a regular file"}};
    return {std::move(file), {}};
}

Result<std::string> read_up_to(const File& file, std::size_t limit) {
    std::string out;
    char buffer[16384];
    while (out.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - out.size());
        const ssize_t n = ::read(file.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {std::nullopt, errno_error("")};
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return {std::move(out), {}};
}

Result<std::string> read_plain(const std::string& path, std::size_t limit) {
    auto opened = open_plain(path);
    if (!opened.ok()) return {std::nullopt, opened.error};
    // One byte more than allowed tells a file at the limit from a longer one.
    auto read = read_up_to(*opened.value, limit + 1);
    if (!read.ok()) return read;
    if (read.value->size() > limit)
        return {std::nullopt, Error{std::make_error_code(std::errc::file_too_large),
                                    "larger than " + std::to_string(limit) + " bytes"}};
    return read;
}

std::error_code full_flush(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return {errno, std::generic_category()};
    }
    return {};
}

Status write_exclusive(const std::string& path, std::string_view bytes, mode_t mode, bool sync) {
    ::unlink(path.c_str());
    File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid()) return errno_error("");
    auto fail = [&](Error e) -> Status {
        ::unlink(path.c_str());
        return e;
    };
    if (::fchmod(file.get(), mode) != 0) return fail(errno_error(""));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error(""));
        }
        done += static_cast<std::size_t>(n);
    }
    if (sync) {
        if (auto ec = full_flush(file.get())) return fail(Error{ec, ec.message()});
    }
    return std::nullopt;
}

Status replace_file(const std::string& path, const std::string& temp_path, std::string_view bytes,
                    mode_t mode, bool sync) {
    if (auto error = write_exclusive(temp_path, bytes, mode, sync)) return error;
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        Error e = errno_error("");
        ::unlink(temp_path.c_str());
        return e;
    }
    return std::nullopt;
}

std::string with_extension(const std::string& path, std::string_view ext) {
    const auto slash = path.find_last_of('/');
    const auto name_start = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = path.find_last_of('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string::npos || dot <= name_start) return path + "." + std::string(ext);
    return path.substr(0, dot + 1) + std::string(ext);
}

Result<Lock> Lock::acquire(const std::string& path) {
    File file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file.valid()) return {std::nullopt, errno_error("")};
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return {std::nullopt, errno_error("")};
    if (!S_ISREG(st.st_mode))
        return {std::nullopt, Error{std::make_error_code(std::errc::invalid_argument), "not a regular file"}};
    while (::flock(file.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return {std::nullopt, errno_error("")};
    }
    return {Lock(std::move(file)), {}};
}

Lock::~Lock() {
    if (file_.valid()) ::flock(file_.get(), LOCK_UN);
}

}  // namespace qm::files
