/*
 * Builds the transfer folders and moves files in and out of them with plain system calls,
 * reporting failures as values. Staging a file first checks that the source may be sent, then
 * prepares the folder, copies under a hidden temporary name and renames the finished copy into
 * place, so a half-written file never shows under its final name. Clean-up of old snapshots is
 * separate and silent.
 */
#include "kit/transfers/transfer_storage.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/transfers/file_receiver.h"
#include "platform/files/moves.h"

namespace qm::transfers {
namespace {

// A relative XDG_DATA_HOME is ignored, since it would depend on the working directory.
std::string dataFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return data;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.local/share";
}

// Takes the error number as an argument so that the caller reads errno before another call can
// change it. No refusal is set: the system failed, not the source.
StorageError systemError(int err, std::string_view what, const std::string& path) {
    return StorageError{std::string(what) + " " + path + ": " + std::strerror(err), std::nullopt};
}

// Uses lstat so that a link is removed itself and its target left alone. Contents go before the
// folder because rmdir takes only empty ones.
void removeTree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        if (DIR* dir = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(dir)) {
                std::string_view n = e->d_name;
                if (n == "." || n == "..") continue;
                removeTree(path + "/" + std::string(n));
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace

std::string TransferStorage::directory(std::string_view name) {
    return dataFolder() + "/" + std::string(transfer_folder::root) + "/" + std::string(name);
}

Expected<Done, StorageError> TransferStorage::prepare(const std::string& folder) {
    if (folder.empty()) return unexpected(StorageError{"empty folder name", std::nullopt});
    // Makes each prefix in turn, starting past a leading slash: "/a/b" gives "/a", then "/a/b".
    // Existing parts are passed over.
    for (std::size_t pos = 1;; ++pos) {
        pos = folder.find('/', pos);
        const std::string part = folder.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return unexpected(systemError(errno, "mkdir", part));
        }
        if (pos == std::string::npos) break;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so only this check proves
    // that the path is a folder.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return unexpected(systemError(errno, "stat", folder));
    if (!S_ISDIR(info.st_mode)) return unexpected(systemError(ENOTDIR, "prepare", folder));
    if (auto marked = files::exclude_from_backup(folder)) return unexpected(StorageError{marked->text, std::nullopt});
    return Done{};
}

void TransferStorage::expireSnapshots(const std::string& folder, const std::set<coding::Uuid>& preserving,
                                      coding::Date now) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    // Paths are gathered first and removed after the listing is closed, so the folder doesn't
    // change while it is being read.
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        auto id = coding::Uuid::parse(name);
        // Names that aren't UUIDs were not made as snapshots and are left alone.
        if (!id || preserving.contains(*id)) continue;
        struct stat info {};
        const std::string path = folder + "/" + name;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        const double modified = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
        if (now.unixSeconds() - modified >= snapshotKeepSeconds) doomed.push_back(path);
    }
    ::closedir(dir);
    for (const auto& path : doomed) removeTree(path);
}

Expected<std::string, StorageError> TransferStorage::stage(const std::string& source, const std::string& folder,
                                                           std::string_view name) {
    // Opened only to learn whether the source would be accepted, before anything is created. An
    // I/O error carries the system's text and no refusal; any other error is passed on as the
    // refusal.
    if (auto probe = OutgoingFile::open(source, std::nullopt, coding::Uuid::random()); !probe) {
        const auto& f = probe.error();
        std::string text = f.error == SendError::io ? f.code.message() : "refused source";
        return unexpected(StorageError{text, f.error == SendError::io ? std::nullopt : std::optional(f.error)});
    }
    if (auto made = prepare(folder); !made) return unexpected(made.error());
    const std::string final = folder + "/" + FileReceiver::safeName(name, stagedFallbackName);
    // A random name keeps simultaneous calls for the same file apart.
    const std::string staging = folder + "/.staging-" + coding::Uuid::random().text();
    char resolved[PATH_MAX];
    if (!::realpath(source.c_str(), resolved)) return unexpected(systemError(errno, "resolve", source));
    if (auto copied = files::copy_synced(resolved, staging, 0600)) {
        ::unlink(staging.c_str());
        return unexpected(StorageError{copied->text, std::nullopt});
    }
    // An existing file of the final name makes the rename fail instead of being overwritten. The
    // unlink then clears the copy; after a successful rename it finds nothing.
    auto moved = files::rename_no_replace(staging, final);
    ::unlink(staging.c_str());
    if (moved) return unexpected(StorageError{moved->text, std::nullopt});
    return final;
}

}  // namespace qm::transfers
