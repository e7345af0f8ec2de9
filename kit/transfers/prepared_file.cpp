/*
 * Turns a path into something ready to send: a file is passed through where it lies, while a
 * folder is packed into a zip inside a fresh temporary folder. Control runs from prepare to
 * packFolder, which walks the tree and hands folders, links and regular files to an Archive
 * wrapped around libzip. Errors travel up as PrepareError values with a permission flag, and a
 * failed packing removes its temporary folder before returning. The optional stop flag is read
 * between entries and by libzip while the archive is written. After a success the temporary folder
 * stays until discard is called.
 */
#include "kit/transfers/prepared_file.h"

#include "kit/coding/uuid.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace qm::transfers {

namespace {

// Entries read lazily at zip_close keep their file open until then; past this many the archive
// is written out and reopened, so a folder of many files never runs out of descriptors.
constexpr int openFilesPerRound = 200;

PrepareError systemError(int code, const std::string& what) {
    return PrepareError{what + ": " + std::strerror(code), code == EACCES || code == EPERM};
}

// The system code is an errno only when the error's type is ZIP_ET_SYS; for other types the same
// number could mean something else, so the type is tested before it counts as a denied permission.
PrepareError zipError(zip_t* archive, const std::string& what) {
    zip_error_t* error = zip_get_error(archive);
    const int system = zip_error_code_system(error);
    PrepareError out{what + ": " + zip_error_strerror(error), false};
    if (zip_error_system_type(error) == ZIP_ET_SYS && (system == EACCES || system == EPERM)) out.permissionDenied = true;
    return out;
}

// A relative link target that, followed from the link's own folder, stays inside the packed
// folder (judged on the names alone: links inside the folder are not resolved either).
bool staysInside(const fs::path& linkInFolder, const fs::path& target) {
    if (target.empty() || target.is_absolute()) return false;
    // Depth counts folders below the packed one, starting at the link's own. For a link at
    // a/b/link, "../../c" goes 2, 1, 0, 1 and passes; "../../../c" reaches -1 and is refused, even
    // if later parts would lead back in.
    int depth = 0;
    for (const auto& part : linkInFolder.parent_path()) {
        if (part != "." && !part.empty()) ++depth;
    }
    for (const auto& part : target) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

// Owns the libzip handle for one packing. An early return anywhere discards entries not yet
// written; rounds already written stay on disk until prepare discards the temporary folder.
class Archive {
public:
    Archive(std::string path, const std::atomic<bool>* stop) : path_(std::move(path)), stop_(stop) {}
    ~Archive() {
        if (zip_) zip_discard(zip_);
    }

    Expected<Done, PrepareError> open(bool create) {
        int code = 0;
        // Creating refuses a path that already exists. Reopening between rounds passes no flags,
        // since the archive written so far must then be there.
        zip_ = zip_open(path_.c_str(), create ? ZIP_CREATE | ZIP_EXCL : 0, &code);
        if (!zip_) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            PrepareError out{std::string("can't create the archive: ") + zip_error_strerror(&error), false};
            zip_error_fini(&error);
            return unexpected(std::move(out));
        }
        // Compression happens when the archive is written out; a raised stop ends it there too.
        if (stop_) {
            // Registered at each open because a successful zip_close frees the handle along with
            // its callback. The flag is only borrowed, so it must outlive the archive.
            zip_register_cancel_callback_with_state(
                zip_, [](zip_t*, void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
                nullptr, const_cast<std::atomic<bool>*>(stop_));
        }
        return Done{};
    }

    bool stopped() const { return stop_ && stop_->load(); }

    Expected<Done, PrepareError> close() {
        // A failed zip_close leaves the handle valid, so the error can still be read from it and
        // the destructor discards it. Success frees it, hence the null below.
        if (zip_close(zip_) != 0) return unexpected(zipError(zip_, "can't write the archive"));
        zip_ = nullptr;
        openFiles_ = 0;
        return Done{};
    }

    Expected<Done, PrepareError> addFolder(const std::string& name) {
        const auto index = zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_UTF_8);
        if (index < 0) return unexpected(zipError(zip_, "can't add " + name));
        return Done{};
    }

    Expected<Done, PrepareError> addLink(const std::string& name, const std::string& target) {
        // The link's target is stored as the entry's content. The last argument makes libzip
        // release the buffer with free(), so it has to be a malloc copy; it is also read only at
        // close, after the caller's string may be gone.
        zip_source_t* source = zip_source_buffer(zip_, strdupOwned(target), target.size(), 1);
        if (!source) return unexpected(zipError(zip_, "can't add " + name));
        const auto index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return unexpected(zipError(zip_, "can't add " + name));
        }
        // The Unix mode goes in the upper 16 bits: a link's 0120777 is 0xA1FF and becomes
        // 0xA1FF0000, which lets an unpacker recreate it as a link.
        zip_file_set_external_attributes(zip_, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, zip_uint32_t(S_IFLNK | 0777) << 16);
        zip_set_file_compression(zip_, zip_uint64_t(index), ZIP_CM_STORE, 0);
        return Done{};
    }

    // Opens the file without following a link and without blocking, and adds it only when it
    // is still a regular file; anything else found there now is left out.
    Expected<Done, PrepareError> addFile(const std::string& name, const fs::path& path) {
        // Only files count, as folders and links hold no descriptor. With 450 files the archive is
        // written before the 201st and the 401st, and the last 50 go out at the final close.
        if (openFiles_ >= openFilesPerRound) {
            if (auto closed = close(); !closed) return closed;
            if (auto opened = open(false); !opened) return opened;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENXIO) return Done{};  // became a link or a socket
            return unexpected(systemError(errno, "can't read " + path.filename().string()));
        }
        struct stat info {};
        // Checked on the open descriptor, not the path, so the answer holds for the very file that
        // will be read even if the path is replaced meanwhile.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return Done{};
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        FILE* stream = ::fdopen(fd, "rb");
        if (!stream) {
            const int code = errno;
            ::close(fd);
            return unexpected(systemError(code, "can't read " + path.filename().string()));
        }
        // From here the source owns the stream and the stream owns the descriptor: freeing the
        // source closes both. Before this point each failure branch closes what it holds itself.
        zip_source_t* source = zip_source_filep(zip_, stream, 0, info.st_size);
        if (!source) {
            std::fclose(stream);
            return unexpected(zipError(zip_, "can't add " + name));
        }
        const auto index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return unexpected(zipError(zip_, "can't add " + name));
        }
        ++openFiles_;
        zip_file_set_external_attributes(zip_, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                         zip_uint32_t(S_IFREG | (info.st_mode & 0777)) << 16);
        zip_file_set_mtime(zip_, zip_uint64_t(index), info.st_mtime, 0);
        zip_set_file_compression(zip_, zip_uint64_t(index), ZIP_CM_DEFLATE, 0);
        return Done{};
    }

private:
    static void* strdupOwned(const std::string& text) {
        void* copy = std::malloc(text.size() + 1);
        std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    }

    std::string path_;
    const std::atomic<bool>* stop_ = nullptr;
    zip_t* zip_ = nullptr;
    int openFiles_ = 0;
};

PrepareError stoppedError() { return PrepareError{"stopped", false}; }

}  // namespace

Expected<Done, PrepareError> packFolder(const std::string& folder, const std::string& archivePath,
                                        const std::atomic<bool>* stop) {
    const fs::path root(folder);
    const std::string top = root.filename().empty() ? root.parent_path().filename().string() : root.filename().string();
    Archive archive(archivePath, stop);
    if (auto opened = archive.open(true); !opened) return opened;
    // Puts all entries under one top folder. It also gives an empty folder's archive an entry,
    // without which libzip would write no file.
    if (auto added = archive.addFolder(top + "/"); !added) return added;

    std::error_code error;
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
    if (error) return unexpected(systemError(error.value(), "can't read " + top));
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) return unexpected(systemError(error.value(), "can't read " + top));
        if (archive.stopped()) return unexpected(stoppedError());
        const fs::path& path = walk->path();
        const fs::path relative = path.lexically_relative(root);
        const std::string name = top + "/" + relative.generic_string();
        const auto status = walk->symlink_status(error);
        if (error) return unexpected(systemError(error.value(), "can't read " + relative.string()));
        Expected<Done, PrepareError> added = Done{};
        // The status is taken without following links, so a link to a folder is stored as a link
        // and not entered. Sockets, pipes and devices match no branch and are left out.
        if (fs::is_symlink(status)) {
            const auto target = fs::read_symlink(path, error);
            // A link that can't be read or leads outside is skipped without failing the packing.
            if (!error && staysInside(relative, target)) added = archive.addLink(name, target.string());
            error.clear();
        } else if (fs::is_directory(status)) {
            added = archive.addFolder(name + "/");
        } else if (fs::is_regular_file(status)) {
            added = archive.addFile(name, path);
        }
        if (!added) return added;
    }
    // A failed increment moves the walk to its end, so the loop stops as if finished; without this
    // check a partial archive would count as complete.
    if (error) return unexpected(systemError(error.value(), "can't read " + top));
    // A raised stop makes the close fail too, so the flag decides whether that is reported as
    // stopped or as a write error.
    if (auto closed = archive.close(); !closed) return archive.stopped() ? unexpected(stoppedError()) : closed;
    ::chmod(archivePath.c_str(), 0600);
    return Done{};
}

std::string PreparedFile::defaultTemporaryRoot() {
    fs::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/') cache = fs::path(home) / ".cache";
    else return (fs::temp_directory_path() / "quillmere").string();
    return (cache / "quillmere" / "tmp").string();
}

Expected<PreparedFile, PrepareError> PreparedFile::prepare(const std::string& path, const std::string& temporaryRoot,
                                                       const std::atomic<bool>* stop) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int code = errno;
        return unexpected(PrepareError{std::strerror(code), code == EACCES || code == EPERM});
    }
    const fs::path source(path);
    std::string name = source.filename().string();
    // A trailing slash leaves the filename empty: "/data/Photos/" takes "Photos" from the parent
    // path.
    if (name.empty()) name = source.parent_path().filename().string();
    // No temporary folder is recorded here, so discard leaves the user's own file alone.
    if (!S_ISDIR(info.st_mode)) return PreparedFile{path, name, false, std::nullopt};

    std::error_code error;
    fs::create_directories(temporaryRoot, error);
    if (error) return unexpected(systemError(error.value(), "can't create " + temporaryRoot));
    ::chmod(temporaryRoot.c_str(), 0700);
    // The random part keeps two sends of the same folder apart while the archive itself keeps its
    // plain name.
    const fs::path temporary = fs::path(temporaryRoot) / ("quillmere-send-" + coding::Uuid::random().text());
    if (::mkdir(temporary.c_str(), 0700) != 0) return unexpected(systemError(errno, "can't create " + temporary.string()));
    PreparedFile prepared{(temporary / (name + ".zip")).string(), name + ".zip", true, temporary.string()};
    if (auto packed = packFolder(path, prepared.path, stop); !packed) {
        prepared.discard();
        return unexpected(packed.error());
    }
    return prepared;
}

// Can be called again, since removing a folder that is already gone is no error; other failures
// are ignored.
void PreparedFile::discard() const {
    if (!temporary) return;
    std::error_code ignored;
    fs::remove_all(*temporary, ignored);
}

}  // namespace qm::transfers
