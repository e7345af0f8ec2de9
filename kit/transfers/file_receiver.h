// Takes in files another device sends: a table of active transfers, each backed by a private
// partial file; chunks written strictly in order with a running SHA-256; on completion the
// length and digest are checked and the file is moved, under a safe and unique name that never
// replaces anything, into the destination folder. Transfers can also be opened on a partial
// file kept from an earlier connection and have the hash of the kept bytes rebuilt.
// Any thread: one lock guards the table and is held for each chunk's disk write, so chunks of a
// transfer are written one at a time. Nothing is called out while the lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/coding/expected.h"
#include "kit/coding/uuid.h"

namespace qm::transfers {

struct ReceiveError {
    enum class Kind { write, tooLarge, unknownTransfer, badOffset, sizeMismatch, checksumMismatch };
    Kind kind = Kind::write;
    std::string message;  // write only: a fixed text that names no local path
    std::string detail;   // for the host's log: the system's error and the path; never sent

    // The text a device gets: the case name, or write("<message>").
    std::string description() const;
    friend bool operator==(const ReceiveError& a, const ReceiveError& b) {
        return a.kind == b.kind && a.message == b.message;
    }
};

namespace receive_text {
inline constexpr std::string_view tooManyTransfers = "Too many active file transfers.";
inline constexpr std::string_view cantCreate = "Can't create a temporary file.";
inline constexpr std::string_view noSpace = "Not enough free space for this file.";
inline constexpr std::string_view cantWrite = "Can't write the file.";
inline constexpr std::string_view cantSave = "Can't save the file.";
}  // namespace receive_text

struct ReceiveProgress {
    coding::Uuid id;
    std::uint64_t received = 0;
    std::uint64_t size = 0;
    friend bool operator==(const ReceiveProgress&, const ReceiveProgress&) = default;
};

// Space that uploads leave free on the file system they land on: the larger of `floor` and
// `percent` of its size.
struct SpaceReserve {
    std::uint64_t floor = 1ull << 30;
    double percent = 5;
    std::uint64_t bytes(std::uint64_t fileSystemSize) const;
};

// What the file system under a folder has free and holds in all, in bytes.
struct DiskSpace {
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};
// Reads a folder's disk space; nothing when it cannot be read (no transfer is then refused for
// space). Empty: the machine's own file system is asked.
using DiskSpaceProbe = std::function<std::optional<DiskSpace>(const std::string& folder)>;

class FileReceiver {
public:
    static constexpr std::uint64_t maxSize = 8'589'934'592ull;
    static constexpr std::size_t maxTransfers = 32;
    static constexpr std::size_t maxNameCharacters = 200;

    // `destination` receives completed files (it is not created here). Fresh transfers keep
    // their partial files in `partialFolder`, which should be on the destination's file system
    // so the final move is a rename (partialFolderFor picks one).
    // A transfer is refused when what it still needs would take from `reserve` of the space
    // `probe` finds.
    FileReceiver(std::string destination, std::string fallbackName, std::string partialFolder,
                 SpaceReserve reserve = {}, DiskSpaceProbe probe = {});
    // Removes the partial files of transfers that were not opened on a kept file.
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // The folder for fresh partial files: the temporary folder when it is on the destination's
    // file system, else a private hidden folder inside the destination. Fresh partial files are
    // made only in a real folder (not a link) that is private to this user or sticky.
    static std::string partialFolderFor(const std::string& destination);

    const std::string& destination() const { return destination_; }
    bool isReceiving(const coding::Uuid& id) const;
    std::optional<std::uint64_t> offset(const coding::Uuid& id) const;

    // Opens a transfer; `partial` names a kept file to continue (created when missing).
    Expected<Done, ReceiveError> start(const coding::Uuid& id, const std::string& name, std::uint64_t size,
                                       const std::optional<std::string>& partial);
    // Re-hashes the bytes a kept partial file already holds, without the lock held.
    Expected<Done, ReceiveError> restoreDigest(const coding::Uuid& id);
    // Writes one file-data record (head and data). Blocks for the disk write.
    Expected<ReceiveProgress, ReceiveError> chunk(std::span<const std::uint8_t> data);
    // Completes a transfer: the stored file's path, or why not. No entry and no partial file
    // is left behind either way.
    Expected<std::string, ReceiveError> finish(const coding::Uuid& id, std::span<const std::uint8_t> sha256);
    // Forgets a transfer and deletes its partial file.
    void cancel(const coding::Uuid& id);
    // Forgets a transfer and closes its partial file, which stays when it is a kept one: a later
    // start on it continues there. A fresh transfer's partial file is deleted.
    void release(const coding::Uuid& id);

    // Format characters (bidi controls among them) removed, bad UTF-8 made U+FFFD; then the last
    // path component, "/", ":" and control characters turned into "-", surrounding
    // whitespace and leading dots removed, at most 200 characters; `fallback` when nothing is left.
    static std::string safeName(std::string_view name, std::string_view fallback);
    // `name` in `folder`, or the first free "base N.ext" (N from 2) when it is taken.
    static std::string uniqueURL(const std::string& folder, const std::string& name);
    // "base N.ext" for N >= 2, `name` itself for N = 1.
    static std::string numberedName(const std::string& name, int n);

private:
    struct Incoming;
    void forget(const coding::Uuid& id, bool evenKept);

    std::string destination_;
    std::string fallbackName_;
    std::string partialFolder_;
    SpaceReserve reserve_;
    DiskSpaceProbe probe_;
    mutable std::mutex lock_;
    std::map<coding::Uuid, std::shared_ptr<Incoming>> transfers_;
    std::uint64_t nextSerial_ = 1;
};

}  // namespace qm::transfers
