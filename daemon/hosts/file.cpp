/*
 * Reads a hosts file, lets rewrite change its text and puts the result back on disk. update_file
 * stops early when nothing changed; otherwise write_file fills a temporary file beside the real
 * one and renames it over it, and falls back to write_in_place where the system doesn't allow
 * that. Both ways compare a fresh look with unchanged_since, when it is set, before they change
 * the real file. System failures travel as error codes taken from errno, so last_error has to be
 * read before another call can change it.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/hosts/hosts.h"

namespace quillmere_net::hosts {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd& other) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives up the descriptor without closing it; write_file uses it to call close itself and see
    // its error, which the destructor would drop.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// pwrite may take only part of the text, so the loop moves both the text and the offset on by what
// was written; 0 bytes written counts as a failure rather than looping on.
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

bool flush(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

FileState state_of(const struct stat& st) {
    FileState s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.owner = st.st_uid;
    s.group = st.st_gid;
    s.mode = st.st_mode & 07777;
    return s;
}

// Where the file can't be replaced (a bind-mounted file): the whole text in one pass, then the
// old tail cut off, so the file never stands shorter than the new text.
std::error_code overwrite_in_place(const std::string& path, std::string_view text) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return last_error();
    if (!write_all(fd.get(), text, 0)) return last_error();
    if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return last_error();
    if (!flush(fd.get())) return last_error();
    return {};
}

}  // namespace

namespace {

Write write_in_place(const std::string& path, std::string_view text, const WriteOptions& options, std::error_code& error) {
    if (options.unchanged_since) {
        FileState now;
        if ((error = look(path, now))) return Write::failed;
        if (!now.same_as(*options.unchanged_since)) return Write::raced;
    }
    if (options.writing_in_place) options.writing_in_place(path);
    if ((error = overwrite_in_place(path, text))) return Write::failed;
    return Write::done;
}

}  // namespace

std::error_code look(const std::string& path, FileState& state) {
    struct stat st {};
    state = FileState{};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code{} : last_error();
    state = state_of(st);
    return {};
}

Write write_file(const std::string& given, std::string_view text, const WriteOptions& options, std::error_code& error) {
    error.clear();
    // A linked hosts file is replaced where it really lives, keeping the link.
    std::string path = given;
    if (char* real = ::realpath(given.c_str(), nullptr)) {
        path = real;
        ::free(real);
    }
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return error = last_error(), Write::failed;
    if (exists && !S_ISREG(st.st_mode)) return error = std::make_error_code(std::errc::invalid_argument), Write::failed;

    std::string temp = path + (options.temp_suffix.empty() ? ".XXXXXX" : options.temp_suffix);
    Fd fd(-1);
    if (options.temp_suffix.empty()) {
        fd = Fd(::mkostemp(temp.data(), O_CLOEXEC));
    } else {
        ::unlink(temp.c_str());
        // The old temporary file was just removed, and O_EXCL makes the open fail if something
        // else takes that name in between.
        fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (fd.get() < 0) {
        // A folder the writer may not change (a service kept from writing /etc but given the
        // file itself) takes the text in place, as a file that can't be replaced does.
        const std::error_code ec = last_error();
        // A file that doesn't exist can't be written in place, so the error is final; so are
        // errors such as ENOSPC, which say nothing about permission.
        if (!exists || (ec.value() != EROFS && ec.value() != EACCES && ec.value() != EPERM))
            return error = ec, Write::failed;
        return write_in_place(path, text, options, error);
    }
    auto fail = [&](std::error_code ec) {
        ::unlink(temp.c_str());
        error = ec;
        return Write::failed;
    };
    // Mode and owner are set before any text goes in and before the rename, so the file never
    // appears under its real name with the temporary's 0600.
    if (::fchmod(fd.get(), exists ? (st.st_mode & 07777) : 0644) != 0) return fail(last_error());
    if (exists && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) return fail(last_error());
    // The text must be on disk before the rename, or a crash could leave the real name pointing at
    // an empty or partial file.
    if (!write_all(fd.get(), text, 0) || !flush(fd.get())) return fail(last_error());
    if (::close(fd.release()) != 0) return fail(last_error());

    if (options.unchanged_since) {
        // Someone else wrote the file since it was read: their change is never overwritten.
        FileState now;
        if (auto ec = look(path, now)) return fail(ec);
        if (!now.same_as(*options.unchanged_since)) {
            ::unlink(temp.c_str());
            return Write::raced;
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::error_code ec = last_error();
        ::unlink(temp.c_str());
        if (!exists || (ec.value() != EBUSY && ec.value() != EXDEV)) return error = ec, Write::failed;
        return write_in_place(path, text, options, error);
    }
    // With /etc/hosts dir is /etc/; a path with no slash gives an empty dir, because npos + 1 is
    // 0, and the current folder is used.
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Flushing the folder makes the rename itself last through a crash; the new file is already in
    // place, so a failure here isn't reported.
    if (d.get() >= 0) (void)::fsync(d.get());
    return Write::done;
}

std::error_code write_file(const std::string& path, std::string_view text) {
    std::error_code error;
    write_file(path, text, WriteOptions{}, error);
    return error;
}

std::error_code update_file(const std::string& path, const Table& table) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return last_error();
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string old = buffer.str();
    const std::string updated = rewrite(old, table);
    // Equal text means no write, so the file's time and inode stay as they are.
    if (updated == old) return {};
    return write_file(path, updated);
}

}  // namespace quillmere_net::hosts
