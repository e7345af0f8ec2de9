/*
 * Stores each note as one file in a folder and reads it back. The asynchronous operations seal or
 * open their notes and then call the synchronous steps readNote, save, createNote and removeNotes,
 * which turn names into file names through fileName. The steps that add notes, and the watch, go
 * through prepareFolder first, which checks the folder once and remembers that in ready_; a folder
 * that disappears clears the flag for one more try. New content is written to a temporary file and
 * then put under its final name, so a reader never meets a half-written note. The watch has its
 * own thread, which shares no state with the operations.
 */
#include "kit/rendezvous/directory_note_board.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "kit/coding/uuid.h"
#include "kit/mesh/service_knocks.h"
#include "kit/reach/relay_setting.h"
#include "platform/crypto/crypto.h"
#include "platform/files/files.h"

namespace qm::rendezvous {
namespace {

constexpr std::string_view encodedPrefix = "x-";

// Upper-case digits do not match, so such a name takes the encoded form. The two forms cannot
// collide, because 'x' is not a hexadecimal digit.
bool isRecordName(std::string_view name) {
    if (name.size() != 40) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

RendezvousError ioError(std::string_view what, const std::string& where, int error) {
    return RendezvousError::unavailable("The note board " + std::string(what) + " " + where + ": " +
                                        std::strerror(error));
}

// Eight random bytes, so two writers in the shared folder do not pick the same temporary name in
// practice; if they did, O_EXCL would make the second one fail.
std::string randomSuffix() {
    std::uint8_t bytes[8];
    crypto::random_bytes(bytes);
    return mesh::hexKey(bytes);
}

// Writes `bytes` to a new private file at `path` (exclusively, never through a link), flushed.
int writeNewFile(const std::string& path, const Bytes& bytes) {
    // Returns 0 or an errno value. O_EXCL makes an existing name an error instead of truncating
    // it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    files::File file(fd);
    // The mode given to open() is narrowed by the umask; this sets exactly 0600 whatever the umask
    // is.
    if (::fchmod(fd, 0600) != 0) {
        // errno is saved first because unlink() may overwrite it.
        const int error = errno;
        ::unlink(path.c_str());
        return error;
    }
    // write() may take less than it was offered. For 10000 bytes of which 4096 are taken, done
    // becomes 4096 and the next call offers the remaining 5904 from there.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO is reported in its place; otherwise a
            // stale value, perhaps 0, would look like success.
            const int error = n < 0 ? errno : EIO;
            ::unlink(path.c_str());
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    // The content is flushed before the caller renames or links the file, so the final name is not
    // given to data that has yet to reach the disk.
    if (auto error = files::full_flush(fd)) {
        ::unlink(path.c_str());
        return error.value();
    }
    return 0;
}

// Only ENOENT counts: a folder that cannot be looked at for some other reason is not taken as
// gone, and so causes no second try.
bool folderMissing(const std::string& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// Owns both descriptors and the thread that polls them. The destructor signals, joins and only
// then closes; closing earlier would leave the thread polling descriptor numbers that may already
// belong to something else.
struct DirectoryNoteBoard::Watch {
    int inotifyFd = -1;
    int stopFd = -1;
    std::thread thread;

    ~Watch() {
        if (stopFd >= 0) {
            const std::uint64_t one = 1;
            // Nobody reads this counter back, so stopFd stays readable and whichever of the two
            // polls in run() comes next sees the stop.
            [[maybe_unused]] auto n = ::write(stopFd, &one, sizeof one);
        }
        if (thread.joinable()) thread.join();
        if (inotifyFd >= 0) ::close(inotifyFd);
        if (stopFd >= 0) ::close(stopFd);
    }

    // True when a note file (not a temporary file) appeared or was replaced.
    static bool drain(int fd) {
        // Reads until the queue is empty, which a read result of zero or less shows. The
        // descriptor has to be non-blocking, or the last read would hang the thread.
        bool noted = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return noted;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // len is 0 for events about the folder itself, which carry no name. Temporary
                // files begin with '.' and are passed over.
                if (event->len > 0 && event->name[0] != '.') noted = true;
                // Events have variable length: one with a name field of 48 bytes is followed by
                // the next 64 bytes further on, 16 for the fixed part plus 48.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void run(std::function<void()> onChange) {
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop is looked at before the folder, so a busy folder cannot delay the end of
            // the thread.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            bool noted = drain(inotifyFd);
            // A writer's burst (temporary file, rename, the next note) becomes one call.
            pollfd settle[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            // Each event restarts the 100 ms of quiet. Events at 0, 60 and 150 ms give a single
            // call at about 250 ms.
            while (::poll(settle, 2, 100) > 0) {
                if (settle[1].revents) return;
                // drain() stands first so that it runs even when noted is already true; left
                // undrained, the descriptor would stay readable and poll() would return at once,
                // over and over.
                noted = drain(inotifyFd) || noted;
            }
            // The handler runs on this thread, so it must not stop or restart the watch itself:
            // that would make the thread join itself.
            if (noted && onChange) onChange();
        }
    }
};

// Trailing slashes are dropped but a lone "/" is kept: "/srv/notes//" becomes "/srv/notes". An
// empty text leaves folder_ unset, which makes the board unavailable just as no folder does.
DirectoryNoteBoard::DirectoryNoteBoard(std::optional<std::string> folder) {
    if (folder) {
        while (folder->size() > 1 && folder->back() == '/') folder->pop_back();
        if (!folder->empty()) folder_ = std::move(*folder);
    }
}

// Defined here because Watch is complete only in this file, and unique_ptr needs the complete type
// to destroy it. Destroying watch_ also stops and joins its thread.
DirectoryNoteBoard::~DirectoryNoteBoard() = default;

std::optional<std::string> DirectoryNoteBoard::configuredFolder() {
    const char* environment = std::getenv(std::string(environmentVariable).c_str());
    std::optional<std::string> text;
    // The configuration file is read only when the variable is unset or empty.
    if (!environment || !*environment) {
        if (auto path = reach::RelaySetting::configFilePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")))
            text = reach::RelaySetting::readConfigFile(*path);
    }
    std::string value = reach::RelaySetting::choose(environment, text, "", fileKey);
    if (value.empty()) return std::nullopt;
    return value;
}

// Refusing a leading '.' keeps notes apart from temporary files, and refusing '/' keeps the result
// inside the folder. The name "ab" becomes "x-6162", while a record name stays as it is.
std::optional<std::string> DirectoryNoteBoard::fileName(std::string_view name) {
    if (name.empty() || name.size() > nameLimit || name == "." || name == ".." || name.front() == '.')
        return std::nullopt;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7F) return std::nullopt;
    if (isRecordName(name)) return std::string(name);
    return std::string(encodedPrefix) + mesh::hexKey({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
}

// The inverse of fileName. Temporary files and strangers' files give none, which is how readAll
// leaves them out.
std::optional<std::string> DirectoryNoteBoard::noteName(std::string_view file) {
    if (isRecordName(file)) return std::string(file);
    if (!file.starts_with(encodedPrefix)) return std::nullopt;
    file.remove_prefix(encodedPrefix.size());
    auto bytes = mesh::bytesFromHex(file);
    if (!bytes) return std::nullopt;
    // Decoding alone is not enough. "x-" followed by the hexadecimal form of a record name decodes
    // well, but fileName gives that record name its plain form, so the comparison fails and the
    // file is ignored.
    std::string name(bytes->begin(), bytes->end());
    // Only the one spelling a writer makes counts, so two files never stand for one note.
    if (fileName(name) != std::string(encodedPrefix) + std::string(file)) return std::nullopt;
    return name;
}

// Looks only at whether a folder was configured, not at the disk; a missing folder shows up when
// prepareFolder or an operation reaches it.
Result<Done> DirectoryNoteBoard::availability() const {
    if (!folder_) return unexpected(RendezvousError::unavailable(std::string(notSignedInText)));
    return Done{};
}

bool DirectoryNoteBoard::folderReady() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

// The lock is not held during the file system calls. Two callers may therefore both do the check,
// which is harmless, since they set the same mode and the same flag.
Result<Done> DirectoryNoteBoard::prepareFolder() {
    if (auto available = availability(); !available) return available;
    {
        std::lock_guard lock(mutex_);
        if (ready_) return Done{};
    }
    // The folder is the person's shared one: it is checked and kept private, never made here, so
    // a board that vanished is reported instead of being silently replaced by an empty one.
    struct stat st {};
    // lstat() does not follow a link, so a link to a folder ends as ENOTDIR below.
    if (::lstat(folder_->c_str(), &st) != 0) return unexpected(ioError("folder", *folder_, errno));
    if (!S_ISDIR(st.st_mode)) return unexpected(ioError("folder", *folder_, ENOTDIR));
    // Only the owner's process corrects the mode; a folder owned by another user is taken with the
    // mode it has. The mask 07777 includes the set-id and sticky bits, so 01700 is also put back
    // to 0700.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::chmod(folder_->c_str(), 0700) != 0)
        return unexpected(ioError("folder", *folder_, errno));
    std::lock_guard lock(mutex_);
    ready_ = true;
    return Done{};
}

// Three outcomes: an error, an empty optional for no usable note, or the bytes, which are still
// sealed if they were stored so.
Result<std::optional<Bytes>> DirectoryNoteBoard::readNote(std::string_view name) const {
    if (auto available = availability(); !available) return unexpected(available.error());
    auto file = fileName(name);
    if (!file) return unexpected(RendezvousError::badRecord());
    const std::string where = *folder_ + "/" + *file;
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open of a FIFO from
    // waiting for a writer.
    const int fd = ::open(where.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A missing note, a missing folder (nothing written yet) and a link are no note.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::optional<Bytes>{};
        return unexpected(ioError("note", where, errno));
    }
    files::File handle(fd);
    // The checks use the open descriptor rather than the path, so they describe the very file that
    // is read even if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > noteLimit)
        return std::optional<Bytes>{};
    // One byte more than the limit is asked for, so a file that grew after fstat() is noticed:
    // 262145 bytes read means too large, and the note counts as absent.
    auto text = files::read_up_to(handle, noteLimit + 1);
    if (!text.ok() || text.value->size() > noteLimit) return std::optional<Bytes>{};
    return std::optional<Bytes>(Bytes(text.value->begin(), text.value->end()));
}

Result<std::map<std::string, Bytes>> DirectoryNoteBoard::readAll() const {
    if (auto available = availability(); !available) return unexpected(available.error());
    std::map<std::string, Bytes> notes;
    DIR* dir = ::opendir(folder_->c_str());
    if (!dir) {
        if (errno == ENOENT) return notes;
        return unexpected(ioError("folder", *folder_, errno));
    }
    // Names are gathered and the directory closed before notes are opened, so the listing is not
    // held open during the reads.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (auto name = noteName(entry->d_name)) names.push_back(std::move(*name));
    }
    ::closedir(dir);
    for (auto& name : names) {
        // A note that fails to read or was removed since the listing is left out; it does not fail
        // the whole call.
        auto note = readNote(name);
        if (note && *note) notes.emplace(std::move(name), std::move(**note));
    }
    return notes;
}

// Writes the notes one after another, so a failure leaves the earlier ones in place. The names
// must have passed fileName already, since its result is dereferenced unchecked; save() sees to
// that.
Result<Done> DirectoryNoteBoard::saveOnce(const std::map<std::string, Bytes>& notes, bool& folderVanished) {
    if (auto ready = prepareFolder(); !ready) return ready;
    for (const auto& [name, bytes] : notes) {
        const std::string target = path(*fileName(name));
        // The temporary file lies in the same folder because rename() and link() work only within
        // one file system.
        const std::string temp = path(".tmp-" + randomSuffix());
        int error = writeNewFile(temp, bytes);
        if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
            error = errno;
            ::unlink(temp.c_str());
        }
        if (error != 0) {
            // Set only on failure, to tell save() whether trying again makes sense.
            folderVanished = folderMissing(*folder_);
            return unexpected(ioError("note", target, error));
        }
    }
    return Done{};
}

Result<Done> DirectoryNoteBoard::save(const std::map<std::string, Bytes>& notes) {
    if (notes.empty()) return Done{};
    if (auto available = availability(); !available) return available;
    // Every name is checked before the first write, so one bad name means that nothing is written.
    for (const auto& entry : notes)
        if (!fileName(entry.first)) return unexpected(RendezvousError::badRecord());
    bool vanished = false;
    auto result = saveOnce(notes, vanished);
    if (result || !vanished) return result;
    // The folder went away under us: forget that it was ready and try once more, so a folder
    // put back is used again and a missing one is reported.
    {
        std::lock_guard lock(mutex_);
        ready_ = false;
    }
    // The second try writes the whole map again; notes already placed are replaced with the same
    // content. Its result is final.
    vanished = false;
    return saveOnce(notes, vanished);
}

// Gives true when this call placed the note and false when the name was already taken, which is an
// answer and not an error.
Result<bool> DirectoryNoteBoard::createNote(const std::string& name, const Bytes& note) {
    if (auto available = availability(); !available) return unexpected(available.error());
    auto file = fileName(name);
    if (!file) return unexpected(RendezvousError::badRecord());
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto ready = prepareFolder(); !ready) return unexpected(ready.error());
        const std::string temp = path(".tmp-" + randomSuffix());
        int error = writeNewFile(temp, note);
        if (error == 0) {
            // link() never replaces: of two creators exactly one places its complete file.
            const int linked = ::link(temp.c_str(), path(*file).c_str());
            // Read before the unlink below, which may change errno. After that unlink the content
            // lives on under its final name alone.
            error = linked == 0 ? 0 : errno;
            ::unlink(temp.c_str());
            if (linked == 0) return true;
            if (error == EEXIST) return false;
        }
        // Only the first pass may go round again; a folder missing a second time is reported.
        if (attempt == 0 && folderMissing(*folder_)) {
            std::lock_guard lock(mutex_);
            ready_ = false;
            continue;
        }
        return unexpected(ioError("note", path(*file), error));
    }
    return unexpected(RendezvousError::badRecord());
}

Result<Done> DirectoryNoteBoard::removeNotes(const std::vector<std::string>& names) {
    if (names.empty()) return Done{};
    if (auto available = availability(); !available) return available;
    // All names are translated before anything is deleted, so a refused name leaves the folder
    // untouched.
    std::vector<std::string> files;
    for (const auto& name : names) {
        auto file = fileName(name);
        if (!file) return unexpected(RendezvousError::badRecord());
        files.push_back(std::move(*file));
    }
    for (const auto& file : files) {
        // A file that is already gone counts as removed, so the call can be repeated freely.
        if (::unlink(path(file).c_str()) != 0 && errno != ENOENT) return unexpected(ioError("note", path(file), errno));
    }
    return Done{};
}

// Everything is sealed before save() runs, so a sealing failure writes nothing.
runtime::Task<Result<Done>> DirectoryNoteBoard::publish(Presence presence, std::vector<PresenceSecret> secrets) {
    std::map<std::string, Bytes> notes;
    for (const auto& secret : secrets) {
        auto sealed = secret.seal(presence, presenceKind);
        if (!sealed) co_return unexpected(sealed.error());
        notes[secret.recordName(presenceKind)] = std::move(*sealed);
    }
    co_return save(notes);
}

runtime::Task<Result<std::optional<Presence>>> DirectoryNoteBoard::presence(PresenceSecret secret) {
    auto note = readNote(secret.recordName(presenceKind));
    if (!note) co_return unexpected(note.error());
    if (!*note) co_return std::optional<Presence>{};
    auto opened = secret.open<Presence>(**note, presenceKind);
    // The one note asked for is broken, so this is an error; knocks() skips such notes, because
    // one bad knock should not hide the others.
    if (!opened) co_return unexpected(RendezvousError::badRecord());
    co_return std::optional<Presence>(std::move(*opened));
}

runtime::Task<Result<Done>> DirectoryNoteBoard::knock(Knock knock, PresenceSecret secret) {
    auto sealed = secret.seal(knock, knockKind);
    if (!sealed) co_return unexpected(sealed.error());
    std::map<std::string, Bytes> notes;
    notes.emplace(secret.recordName(knockKind), std::move(*sealed));
    co_return save(notes);
}

runtime::Task<Result<std::vector<std::pair<PresenceSecret, Knock>>>> DirectoryNoteBoard::knocks(
    std::vector<PresenceSecret> secrets) {
    std::vector<std::pair<PresenceSecret, Knock>> found;
    // Asking about no secrets succeeds even on an unavailable board.
    if (secrets.empty()) co_return found;
    if (auto available = availability(); !available) co_return unexpected(available.error());
    for (auto& secret : secrets) {
        auto note = readNote(secret.recordName(knockKind));
        if (!note) co_return unexpected(note.error());
        if (!*note) continue;
        auto opened = secret.open<Knock>(**note, knockKind);
        // The secret is moved out last, after its record name and open() have been used. The knock
        // stays in the folder until it is replaced or removed.
        if (opened) found.emplace_back(std::move(secret), std::move(*opened));
    }
    co_return found;
}

runtime::Task<Result<std::map<std::string, Bytes>>> DirectoryNoteBoard::allNotes() { co_return readAll(); }

runtime::Task<Result<Done>> DirectoryNoteBoard::write(std::map<std::string, Bytes> notes) { co_return save(notes); }

runtime::Task<Result<bool>> DirectoryNoteBoard::create(std::string name, Bytes note) {
    co_return createNote(name, note);
}

runtime::Task<Result<Done>> DirectoryNoteBoard::remove(std::vector<std::string> names) {
    co_return removeNotes(names);
}

Result<Done> DirectoryNoteBoard::subscribeToChanges(std::function<void()> onChange) {
    if (auto ready = prepareFolder(); !ready) return ready;
    // The new watch is built completely before the old one is touched, so a failure here leaves
    // the old one running, and the unique_ptr closes whatever was opened.
    auto watch = std::make_unique<Watch>();
    watch->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watch->stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watch->inotifyFd < 0 || watch->stopFd < 0) return unexpected(ioError("watch of", *folder_, errno));
    // IN_MOVED_TO reports the rename in saveOnce, and IN_CREATE the link in createNote.
    if (::inotify_add_watch(watch->inotifyFd, folder_->c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW) < 0)
        return unexpected(ioError("watch of", *folder_, errno));
    // The old thread is joined before the new one starts, so two handlers never run at the same
    // time.
    watch_.reset();
    // The raw pointer stays valid because the destructor of Watch joins this thread. Without a
    // handler no thread is started.
    if (onChange) watch->thread = std::thread([w = watch.get(), onChange = std::move(onChange)] { w->run(onChange); });
    watch_ = std::move(watch);
    return Done{};
}

void DirectoryNoteBoard::stopWatching() { watch_.reset(); }

runtime::Task<Result<Done>> DirectoryNoteBoard::checkAvailability() { co_return availability(); }

runtime::Task<Result<Done>> DirectoryNoteBoard::proveWatch() {
    // A running watch keeps its handler.
    if (watch_) co_return Done{};
    // Places a real watch without a handler, so no thread runs, and drops it at once; only the
    // outcome matters.
    auto saved = subscribeToChanges(nullptr);
    watch_.reset();
    co_return saved;
}

runtime::Task<Result<Done>> DirectoryNoteBoard::removeRendezvousNotes(PresenceSecret secret) {
    co_return removeNotes({secret.recordName(presenceKind), secret.recordName(knockKind)});
}

}  // namespace qm::rendezvous
