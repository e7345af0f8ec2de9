#include "platform/files/moves.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace qm::files {

Result<File> create_exclusive(const std::string& path, mode_t mode) {
    File file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid()) return {std::nullopt, errno_error("create")};
    if (::fchmod(file.get(), mode) != 0) {
        Error error = errno_error("chmod");
        ::unlink(path.c_str());
        return {std::nullopt, error};
    }
    return {std::move(file), {}};
}

Result<File> create_exclusive(const File& folder, const std::string& name, mode_t mode) {
    File file(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid()) return {std::nullopt, errno_error("create")};
    if (::fchmod(file.get(), mode) != 0) {
        Error error = errno_error("chmod");
        ::unlinkat(folder.get(), name.c_str(), 0);
        return {std::nullopt, error};
    }
    return {std::move(file), {}};
}

Result<File> open_private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {std::nullopt, errno_error("mkdir")};
    File folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return {std::nullopt, errno_error("open")};
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return {std::nullopt, errno_error("stat")};
    const bool own = info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    // A shared temporary folder (sticky, as /tmp) serves when root or this user owns it: no one
    // else may then remove or replace what is made in it.
    const bool sticky = (info.st_mode & S_ISVTX) != 0 && (info.st_uid == 0 || info.st_uid == ::geteuid());
    if (!own && !sticky) {
        errno = EPERM;
        return {std::nullopt, errno_error("not a private folder")};
    }
    return {std::move(folder), {}};
}

Status rename_no_replace(const std::string& from, const std::string& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return errno_error("rename");
    }
    return std::nullopt;
}

Status copy_synced(const std::string& from, const std::string& to, mode_t mode) {
    auto source = open_plain(from);
    if (!source.ok()) return source.error;
    auto target = create_exclusive(to, mode);
    if (!target.ok()) return target.error;
    auto fail = [&](std::string_view what) {
        Error error = errno_error(what);
        ::unlink(to.c_str());
        return Status(error);
    };
    // open_plain opened it non-blocking; a regular file ignores that.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(source.value->get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("read");
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(target.value->get(), buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail("write");
            done += w;
        }
    }
    if (auto code = full_flush(target.value->get())) {
        ::unlink(to.c_str());
        return Error{code, "flush: " + code.message()};
    }
    return std::nullopt;
}

Result<std::uint64_t> free_bytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return {std::nullopt, errno_error("statvfs")};
    return {static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize, {}};
}

Result<std::uint64_t> total_bytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return {std::nullopt, errno_error("statvfs")};
    return {static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize, {}};
}

Status exclude_from_backup(const std::string& path) {
    static constexpr char value[] = "false";
    if (::setxattr(path.c_str(), "user.xdg.robots.backup", value, sizeof value - 1, 0) != 0) {
        if (errno == ENOTSUP) return std::nullopt;
        return errno_error("setxattr");
    }
    return std::nullopt;
}

}  // namespace qm::files
