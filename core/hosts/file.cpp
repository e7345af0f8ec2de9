/*
 * Rewrites the names block of a hosts file and stores the result on disk. update_file reads the
 * text, has rewrite produce the new one and calls write_file only when they differ. write_file
 * resolves links, tries a flushed temporary file renamed over the target and falls back to
 * overwriting an existing file in place.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/hosts/hosts.h"

namespace quillmere_net::hosts {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives up ownership, so the destructor won't close the descriptor again after
    // replace_by_rename has closed it to see the result.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// One pwrite may store only a part: if 4 of 10 bytes go out, the loop continues with 6 at offset +
// 4. An interrupted call is repeated.
bool write_all(int fd, std::string_view text, off_t offset) {
    while (!text.empty()) {
        ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

// A new file beside the old one, renamed over it: readers see the old or the new text.
std::error_code replace_by_rename(const std::string& path, std::string_view text, const struct stat* old) {
    // In the target's own directory, because rename can't cross file systems; mkostemp fills in
    // the X characters in this string.
    std::string temp = path + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    // The error code argument is built before unlink runs, so unlink can't change the errno that
    // is reported.
    auto fail = [&temp](std::error_code ec) {
        ::unlink(temp.c_str());
        return ec;
    };
    const mode_t mode = old ? (old->st_mode & 07777) : 0644;
    if (::fchmod(fd.get(), mode) != 0) return fail(last_error());
    if (old && ::fchown(fd.get(), old->st_uid, old->st_gid) != 0 && errno != EPERM) return fail(last_error());
    // Flushed before the rename, so that after a crash the name can't lead to text still missing
    // from the disk.
    if (!write_all(fd.get(), text, 0) || ::fsync(fd.get()) != 0) return fail(last_error());
    if (::close(fd.release()) != 0) return fail(last_error());
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
    // /etc/hosts gives /etc/. Without a slash, npos + 1 wraps to 0 and the empty result selects
    // the current directory.
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) (void)::fsync(d.get());
    return {};
}

// Where the file can't be replaced (a bind-mounted file): the whole text in one pass, then the
// old tail cut off, so the file never stands shorter than the new text.
std::error_code overwrite_in_place(const std::string& path, std::string_view text) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return last_error();
    if (!write_all(fd.get(), text, 0)) return last_error();
    if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return last_error();
    if (::fsync(fd.get()) != 0) return last_error();
    return {};
}

}  // namespace

std::error_code write_file(const std::string& given, std::string_view text) {
    // A linked hosts file is replaced where it really lives, keeping the link.
    std::string path = given;
    if (char* real = ::realpath(given.c_str(), nullptr)) {
        path = real;
        ::free(real);
    }
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    std::error_code ec = replace_by_rename(path, text, exists ? &st : nullptr);
    // A failure for a file that didn't exist is final: there is nothing to overwrite.
    if (!ec || !exists) return ec;
    return overwrite_in_place(path, text);
}

std::error_code update_file(const std::string& path, const Table& table) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return last_error();
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string old = buffer.str();
    const std::string updated = rewrite(old, table);
    if (updated == old) return {};
    return write_file(path, updated);
}

}  // namespace quillmere_net::hosts
