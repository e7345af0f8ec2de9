/*
 * Carries a file from its first chunk to its final name through a table entry that lives from
 * start until finish, cancel or release. start checks limits and disk space, opens or creates the
 * partial file and adds the entry. When that file already held bytes, restoreDigest has to succeed
 * before finish, or the digest lacks them. chunk appends and hashes under lock_, while finish and
 * forget first take the entry out of the table and do their file work after unlocking. finish
 * derives the stored name with safeName and numberedName and lets the rename itself settle whether
 * that name is free.
 */
#include "kit/transfers/file_receiver.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kit/files/file_chunk.h"
#include "kit/text/text_rules.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/sha256_stream.h"
#include "platform/files/moves.h"

namespace qm::transfers {

// received is the offset the next chunk must carry, and it never exceeds size: start refuses a
// longer file and chunk refuses a longer body. The subtraction size - received, used in start and
// chunk, relies on this, because it would wrap around otherwise.
struct FileReceiver::Incoming {
    std::string name;
    std::uint64_t size = 0;
    std::string path;
    files::File handle;
    std::uint64_t received = 0;
    crypto::Sha256Stream hasher;
    // While this is set, hasher lacks the bytes the partial file held when the transfer was
    // opened. Only restoreDigest clears it.
    bool needsPrefixHash = false;
    // True for a transfer opened on a named partial file, even when start had to create that file.
    // It spares the file in release and in the destructor; cancel and a failed finish delete it
    // regardless.
    bool durable = false;
    std::uint64_t serial = 0;  // tells a re-opened transfer of the same id from the one hashed
};

namespace {

ReceiveError failure(ReceiveError::Kind kind) { return ReceiveError{kind, {}, {}}; }

// message reaches the device through description(), so it has to be one of the fixed receive_text
// strings; anything with a path or a system error belongs in detail, which description() leaves
// out.
ReceiveError writeFailure(std::string_view message, std::string detail = {}) {
    return ReceiveError{ReceiveError::Kind::write, std::string(message), std::move(detail)};
}

// The error number is a parameter because later calls may overwrite errno; chunk, for one, saves
// it before its ftruncate.
std::string errnoText(int err, std::string_view what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// lstat looks at the link itself, so a link whose target is gone still counts as a taken name.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A TMPDIR that is set but empty is treated like one that is not set.
std::string temporaryFolder() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return dir;
    return "/tmp";
}

// Number of bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    // Continuation bytes and invalid leads count as one byte, so a scan that advances by this
    // length moves on for any input.
    return 1;
}

// Needs i < s.size(). length is set on every path: the byte length of the blank when the answer is
// true, and 1 when it is false, where callers work out the step themselves.
bool isSpaceAt(std::string_view s, std::size_t i, std::size_t& length) {
    const auto c = static_cast<unsigned char>(s[i]);
    length = 1;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    // U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+0085
    static constexpr std::string_view wide[] = {"\xC2\xA0", "\xC2\x85", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : wide) {
        // substr clamps at the end of s, so a sequence cut short there simply compares unequal.
        if (s.substr(i, w.size()) == w) {
            length = w.size();
            return true;
        }
    }
    // The run U+2000..U+200A shares the bytes E2 80 and differs only in the third, 80..8A, so a
    // range check replaces eleven table entries.
    if (s.size() >= i + 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
        length = 3;
        return true;
    }
    return false;
}

// The result is a view into the caller's buffer and is valid only as long as that is. The end is
// not searched backwards because a last byte means nothing by itself: A0 ends both the no-break
// space C2 A0 and the letter C3 A0.
std::string_view trimSpaces(std::string_view s) {
    std::size_t length = 0;
    while (!s.empty() && isSpaceAt(s, 0, length)) s.remove_prefix(length);
    // Trailing: walk the sequences from the front and remember where the last non-space ended.
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (isSpaceAt(s, i, length)) {
            i += length;
        } else {
            // The min keeps a sequence cut off by the end of the text from stepping past it. For
            // "a b " end becomes 1 after "a" and 3 after "b"; the last blank leaves it at 3, so
            // the inner blank stays and the outer one goes.
            i += std::min(sequenceLength(static_cast<unsigned char>(s[i])), s.size() - i);
            end = i;
        }
    }
    return s.substr(0, end);
}

}  // namespace

std::string ReceiveError::description() const {
    switch (kind) {
        case Kind::write: return "write(\"" + message + "\")";
        case Kind::tooLarge: return "tooLarge";
        case Kind::unknownTransfer: return "unknownTransfer";
        case Kind::badOffset: return "badOffset";
        case Kind::sizeMismatch: return "sizeMismatch";
        case Kind::checksumMismatch: return "checksumMismatch";
    }
    // Reached only if kind holds a value outside the enumeration; the switch has no default, so a
    // compiler can warn when a new kind is not handled.
    return "write(\"\")";
}

std::uint64_t SpaceReserve::bytes(std::uint64_t fileSystemSize) const {
    const auto share = static_cast<std::uint64_t>(static_cast<long double>(fileSystemSize) * percent / 100);
    return std::max(floor, share);
}

FileReceiver::FileReceiver(std::string destination, std::string fallbackName, std::string partialFolder,
                           SpaceReserve reserve, DiskSpaceProbe probe)
    : destination_(std::move(destination)), fallbackName_(std::move(fallbackName)),
      partialFolder_(std::move(partialFolder)), reserve_(reserve), probe_(std::move(probe)) {
    if (!probe_) {
        probe_ = [](const std::string& folder) -> std::optional<DiskSpace> {
            auto space = files::free_bytes(folder);
            // Unknown free space gives no answer at all, and start then skips its space check. An
            // unknown total becomes 0 instead, which leaves the check in force with only the floor
            // as reserve.
            if (!space.ok()) return std::nullopt;
            return DiskSpace{*space.value, files::total_bytes(folder).value.value_or(0)};
        };
    }
}

FileReceiver::~FileReceiver() {
    std::lock_guard guard(lock_);
    for (auto& [id, entry] : transfers_) {
        // Unlinking comes before the handles close, which POSIX allows: the name goes now and the
        // space is released once the last descriptor is closed.
        if (!entry->durable) ::unlink(entry->path.c_str());
    }
}

std::string FileReceiver::partialFolderFor(const std::string& destination) {
    const std::string temp = temporaryFolder();
    struct stat a {}, b {};
    // A rename works only within one file system, which equal st_dev values indicate. If either
    // folder cannot be examined, the choice falls to the hidden folder inside the destination.
    if (::stat(temp.c_str(), &a) == 0 && ::stat(destination.c_str(), &b) == 0 && a.st_dev == b.st_dev) {
        // A temporary folder the user names through a link is theirs: the fresh partial files
        // are made in it without following links, so its real path is kept.
        std::error_code error;
        auto real = std::filesystem::canonical(temp, error);
        return error ? temp : real.string();
    }
    return joinPath(destination, ".quillmere-partial");
}

bool FileReceiver::isReceiving(const coding::Uuid& id) const {
    std::lock_guard guard(lock_);
    return transfers_.contains(id);
}

std::optional<std::uint64_t> FileReceiver::offset(const coding::Uuid& id) const {
    std::lock_guard guard(lock_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return std::nullopt;
    return it->second->received;
}

Expected<Done, ReceiveError> FileReceiver::start(const coding::Uuid& id, const std::string& name, std::uint64_t size,
                                                 const std::optional<std::string>& partial) {
    if (size > maxSize) return unexpected(failure(ReceiveError::Kind::tooLarge));
    // The lock is held from here to the end, so the limit, the sum of awaited bytes and the new
    // entry agree with each other. probe_ runs under it as well and must not call back into this
    // receiver, since lock_ is not recursive.
    std::lock_guard guard(lock_);
    // An id already in the table is refused, not replaced, and gets the same message as a full
    // table.
    if (transfers_.contains(id) || transfers_.size() >= maxTransfers) {
        return unexpected(writeFailure(receive_text::tooManyTransfers));
    }
    std::string path;
    std::string folder;
    files::File folderHandle;
    std::string freshName;
    if (partial) {
        path = *partial;
        const auto slash = path.rfind('/');
        // The parent is needed for the space probe: "a.part" gives ".", "/a.part" gives "/" and
        // "/x/a.part" gives "/x".
        folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    } else {
        // Opened, not followed: a link planted where the folder belongs would send the partial
        // file wherever it points.
        folder = partialFolder_;
        auto opened = files::open_private_folder(folder);
        if (!opened.ok()) return unexpected(writeFailure(receive_text::cantCreate, opened.error.text + " " + folder));
        folderHandle = std::move(*opened.value);
        freshName = "quillmere-" + coding::Uuid::random().text() + ".part";
        path = joinPath(folder, freshName);
    }

    struct stat held {};
    const bool kept = partial && ::lstat(path.c_str(), &held) == 0;
    // A first figure, used only for the space check. The count the transfer starts from is read
    // later from the opened file.
    const std::uint64_t heldBytes = kept ? static_cast<std::uint64_t>(held.st_size) : 0;
    // Refuse up front what cannot fit, instead of failing gigabytes later with a full disk. The
    // bytes the other transfers still await count as taken, and the reserve stays free for the
    // rest of the system (a full disk stops every program that saves anything).
    if (size > heldBytes) {
        // Only the bytes still to come need room, so a kept file that is already long enough skips
        // the probe.
        if (const auto space = probe_(folder)) {
            std::uint64_t awaited = 0;
            for (const auto& [otherID, other] : transfers_) awaited += other->size - other->received;
            const std::uint64_t reserve = reserve_.bytes(space->total);
            const std::uint64_t needed = size - heldBytes;
            // Each subtraction is guarded by the comparison before it, because unsigned values
            // would wrap to a huge amount of free space. With 10 GiB free, 3 awaited and 5
            // reserved, 2 GiB remain: a transfer needing exactly 2 is accepted, one needing more
            // is refused.
            if (space->free < awaited || space->free - awaited < reserve || space->free - awaited - reserve < needed) {
                return unexpected(writeFailure(receive_text::noSpace,
                                               "free space of " + folder + ": " + std::to_string(space->free) +
                                                   " bytes, " + std::to_string(awaited) + " awaited, " +
                                                   std::to_string(reserve) + " kept free"));
            }
        }
    }

    files::File handle;
    if (!kept) {
        // folderHandle is valid only for a fresh transfer. A named partial file that does not
        // exist yet is created by its path.
        auto created = folderHandle.valid() ? files::create_exclusive(folderHandle, freshName, 0600)
                                            : files::create_exclusive(path, 0600);
        if (!created.ok()) return unexpected(writeFailure(receive_text::cantCreate, created.error.text + " " + path));
        handle = std::move(*created.value);
    } else {
        // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a FIFO
        // that has no reader. O_TRUNC must stay out, as the bytes already held are what the
        // transfer continues from.
        handle = files::File(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    // From here a failure also removes the partial file, a kept one included, so a later start
    // under that path begins with an empty file.
    auto drop = [&](ReceiveError error) {
        ::unlink(path.c_str());
        return Expected<Done, ReceiveError>(unexpected(std::move(error)));
    };
    struct stat info {};
    if (!handle.valid()) return drop(writeFailure(receive_text::cantWrite, errnoText(errno, "open", path)));
    if (::fstat(handle.get(), &info) != 0) return drop(writeFailure(receive_text::cantWrite, errnoText(errno, "stat", path)));
    if (!S_ISREG(info.st_mode)) return drop(writeFailure(receive_text::cantWrite, "not a regular file: " + path));
    // Taken from the open descriptor, so it describes the very file that will be written, whatever
    // happened to the path since the lstat.
    const auto bytes = static_cast<std::uint64_t>(info.st_size);
    if (bytes > size) return drop(failure(ReceiveError::Kind::sizeMismatch));

    auto entry = std::make_shared<Incoming>();
    entry->name = name;
    entry->size = size;
    entry->path = path;
    entry->handle = std::move(handle);
    entry->received = bytes;
    // An empty file needs no rebuilding, since a new hasher already matches zero bytes.
    entry->needsPrefixHash = bytes > 0;
    entry->durable = partial.has_value();
    entry->serial = nextSerial_++;
    transfers_.emplace(id, std::move(entry));
    return Done{};
}

// Takes a snapshot under the lock, hashes through a descriptor of its own, then locks again and
// installs the result only if the entry is unchanged. An unknown id, or a transfer with nothing to
// rebuild, returns Done at once. Chunks must wait until this returns: one accepted meanwhile
// changes received and the result is thrown away.
Expected<Done, ReceiveError> FileReceiver::restoreDigest(const coding::Uuid& id) {
    std::string path;
    std::uint64_t received = 0;
    std::uint64_t serial = 0;
    {
        std::lock_guard guard(lock_);
        auto it = transfers_.find(id);
        if (it == transfers_.end() || !it->second->needsPrefixHash) return Done{};
        path = it->second->path;
        received = it->second->received;
        serial = it->second->serial;
    }
    files::File reader(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!reader.valid()) return unexpected(writeFailure(receive_text::cantWrite, errnoText(errno, "open", path)));
    crypto::Sha256Stream hasher;
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t done = 0;
    while (done < received) {
        // Reads stop at the recorded count, not at the end of the file. For 2,500,000 bytes the
        // requests are 1,048,576, 1,048,576 and 402,848, if no read comes back short.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(received - done, buffer.size()));
        ssize_t n = ::pread(reader.get(), buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(writeFailure(receive_text::cantWrite, errnoText(errno, "read", path)));
        // The file ended before the recorded count. Without this exit the loop would never finish,
        // as done would stop growing.
        if (n == 0) return unexpected(failure(ReceiveError::Kind::sizeMismatch));
        hasher.update({buffer.data(), static_cast<std::size_t>(n)});
        done += static_cast<std::uint64_t>(n);
    }
    std::lock_guard guard(lock_);
    auto it = transfers_.find(id);
    // received alone cannot reveal a transfer that was cancelled and opened again under the same
    // id with the same length; the serial can.
    if (it == transfers_.end() || it->second->serial != serial || it->second->received != received) {
        return unexpected(failure(ReceiveError::Kind::unknownTransfer));
    }
    it->second->hasher = std::move(hasher);
    it->second->needsPrefixHash = false;
    return Done{};
}

Expected<ReceiveProgress, ReceiveError> FileReceiver::chunk(std::span<const std::uint8_t> data) {
    const auto record = files::FileChunk::parse(data);
    if (!record) return unexpected(failure(ReceiveError::Kind::badOffset));
    const coding::Uuid& id = record->id;
    const std::uint64_t offset = record->offset;
    const auto body = record->data;

    std::lock_guard guard(lock_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return unexpected(failure(ReceiveError::Kind::unknownTransfer));
    Incoming& entry = *it->second;
    // Only the next byte in order is accepted, because the running hash cannot take data out of
    // order. A repeated chunk fails here too.
    if (offset != entry.received) return unexpected(failure(ReceiveError::Kind::badOffset));
    // Written as a subtraction so that a large offset cannot overflow a sum. With size 100 and
    // offset 90, a body of 10 bytes fits and one of 11 is refused.
    if (body.size() > entry.size - offset) return unexpected(failure(ReceiveError::Kind::sizeMismatch));
    // pwrite may take only part of the body, so the loop goes on from what was written. An empty
    // body skips it and just reports the current progress.
    for (std::size_t written = 0; written < body.size();) {
        ssize_t n = ::pwrite(entry.handle.get(), body.data() + written, body.size() - written,
                             static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno; it is reported as a full disk, since trying again
            // could loop forever.
            const int err = n < 0 ? errno : ENOSPC;
            // Cut off what this chunk half wrote, so the file's length stays the count received.
            if (::ftruncate(entry.handle.get(), static_cast<off_t>(entry.received)) != 0) {}
            return unexpected(writeFailure(receive_text::cantWrite, errnoText(err, "write", entry.path)));
        }
        written += static_cast<std::size_t>(n);
    }
    // The hash and the count move only after the whole body is written. A failed chunk thus leaves
    // both as they were, and the same offset is still the expected one.
    entry.hasher.update(body);
    entry.received = offset + body.size();
    return ReceiveProgress{id, entry.received, entry.size};
}

Expected<std::string, ReceiveError> FileReceiver::finish(const coding::Uuid& id, std::span<const std::uint8_t> sha256) {
    std::shared_ptr<Incoming> entry;
    {
        std::lock_guard guard(lock_);
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return unexpected(failure(ReceiveError::Kind::unknownTransfer));
        // Once the entry is out of the table, other calls no longer find this id, and the digest,
        // copy and rename below run without holding up other transfers.
        entry = std::move(it->second);
        transfers_.erase(it);
    }
    // Closes the partial file before it is renamed, copied or deleted; the path is all that is
    // needed from here on.
    entry->handle = files::File();
    auto drop = [&](ReceiveError error) {
        ::unlink(entry->path.c_str());
        return Expected<std::string, ReceiveError>(unexpected(std::move(error)));
    };
    if (entry->received != entry->size) return drop(failure(ReceiveError::Kind::sizeMismatch));
    const auto digest = entry->hasher.digest();
    if (!crypto::equal_constant_time(digest, sha256)) return drop(failure(ReceiveError::Kind::checksumMismatch));

    const std::string stored = safeName(entry->name, fallbackName_);
    std::string from = entry->path;
    std::string copied;  // a copy made on the destination's file system, when the rename crossed one
    // Tries "a.txt", "a 2.txt", "a 3.txt" and so on. The bound makes the search end even in a
    // folder where every candidate is taken.
    for (int n = 1; n < 100000; ++n) {
        const std::string target = joinPath(destination_, numberedName(stored, n));
        if (exists(target)) continue;
        auto moved = files::rename_no_replace(from, target);
        if (!moved) {
            // After a copy, the rename moved the copy, so the original partial file is still there
            // and has to go.
            if (!copied.empty()) ::unlink(entry->path.c_str());
            return target;
        }
        const int err = moved->code.value();
        if (err == EEXIST) continue;  // appeared since the check: never replace it, take the next name
        if (err == EXDEV && copied.empty()) {
            // Another file system: copy beside the destination, flush, then rename that copy;
            // the verified partial file goes only once the copy is in place.
            copied = joinPath(destination_, ".quillmere-" + coding::Uuid::random().text() + ".part");
            if (auto c = files::copy_synced(from, copied, 0600)) {
                return drop(writeFailure(receive_text::cantSave, c->text + " " + copied));
            }
            from = copied;
            // Cancels the loop's increment, so the copy is tried under the same number and no name
            // is skipped. copied is now set, so a second EXDEV ends in the failure below and does
            // not copy again.
            --n;
            continue;
        }
        if (!copied.empty()) ::unlink(copied.c_str());
        return drop(writeFailure(receive_text::cantSave, moved->text + " " + from + " -> " + target));
    }
    if (!copied.empty()) ::unlink(copied.c_str());
    return drop(writeFailure(receive_text::cantSave, "no free name for " + stored));
}

void FileReceiver::cancel(const coding::Uuid& id) { forget(id, true); }

void FileReceiver::release(const coding::Uuid& id) { forget(id, false); }

// Shared by cancel and release. The entry leaves the table under the lock; closing and deleting
// happen after it. An unknown id is ignored, so both calls may be repeated.
void FileReceiver::forget(const coding::Uuid& id, bool evenKept) {
    std::shared_ptr<Incoming> entry;
    {
        std::lock_guard guard(lock_);
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return;
        entry = std::move(it->second);
        transfers_.erase(it);
    }
    entry->handle = files::File();
    if (evenKept || !entry->durable) ::unlink(entry->path.c_str());
}

std::string FileReceiver::safeName(std::string_view name, std::string_view fallback) {
    // Format characters go first: a right-to-left override would make "report\u202Efdp.exe" show
    // as a PDF, and a zero-width character could hide a leading dot.
    const std::string visible = text::withoutCharacters(name, text::isFormat);
    // Views into visible, which therefore has to outlive it. "dir/sub/" loses its trailing slash
    // first and then yields "sub"; without that step the last component would be empty.
    std::string_view last = visible;
    while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
    if (last.size() > 1) {
        const auto slash = last.rfind('/');
        if (slash != std::string_view::npos) last.remove_prefix(slash + 1);
    }
    std::string replaced(last);
    for (char& c : replaced) {
        // After the cut above a slash can remain only when the whole name was slashes, which gives
        // "-".
        if (c == '/' || c == ':') c = '-';
    }
    std::string_view trimmed = trimSpaces(replaced);
    // Blanks behind the leading dots would lead the name too: strip both until neither is left.
    for (std::size_t before = 0; before != trimmed.size();) {
        // For ". .x" the first round strips the dot and the blank and leaves ".x", the second
        // leaves "x", and the third changes nothing and ends the loop.
        before = trimmed.size();
        while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
        trimmed = trimSpaces(trimmed);
    }
    // Control characters (U+0000 among them) would make the stored name differ from the one
    // checked; they become "-" as well. At most 200 characters, and few enough bytes that a
    // " N" suffix still fits the file system's 255-byte names.
    constexpr std::size_t maxBytes = 240;
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < trimmed.size() && characters < maxNameCharacters;) {
        const auto c = static_cast<unsigned char>(trimmed[i]);
        // Worked out per sequence so that the limits below cut between characters. Two limits are
        // needed: 200 ASCII characters fit in 240 bytes, but of three-byte characters only 80 do.
        std::size_t length = std::min(sequenceLength(c), trimmed.size() - i);
        // A broken sequence counts byte by byte, so no control byte hides inside it.
        for (std::size_t k = 1; k < length; ++k) {
            // For E2 followed by a line feed, length drops to 1: E2 is copied alone and the line
            // feed gets its own turn, where it becomes "-".
            if ((static_cast<unsigned char>(trimmed[i + k]) & 0xC0) != 0x80) length = 1;
        }
        if (out.size() + length > maxBytes) break;
        if (c < 0x20 || c == 0x7F) {
            out += '-';
        } else {
            out.append(trimmed.substr(i, length));
        }
        i += length;
        ++characters;
    }
    // A cut may leave blanks at the end; they go like those the name came with.
    out.resize(trimSpaces(out).size());
    if (out.empty()) return std::string(fallback);
    return out;
}

// Only the last dot counts: "a.tar.gz" with 2 becomes "a.tar 2.gz". A name whose last dot comes
// first or last, such as ".profile" or "notes.", has no extension to keep and gets the number at
// its end.
std::string FileReceiver::numberedName(const std::string& name, int n) {
    if (n <= 1) return name;
    const auto dot = name.rfind('.');
    const std::string suffix = " " + std::to_string(n);
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// Creates nothing, so the name is free only at the moment of the check. finish runs its own loop
// for this reason and relies on a rename that refuses to replace.
std::string FileReceiver::uniqueURL(const std::string& folder, const std::string& name) {
    for (int n = 1;; ++n) {
        std::string candidate = joinPath(folder, numberedName(name, n));
        if (!exists(candidate) || n >= 100000) return candidate;
    }
}

}  // namespace qm::transfers
