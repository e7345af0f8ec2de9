// The sendable form of an item the person chose: a regular file is sent as it is; a folder is
// packed into "<folder>.zip" inside a private "quillmere-send-<UUID>" folder that the record owns.
// Packing never follows a link out of the folder and leaves out FIFOs, sockets and devices.
// Any thread; blocking file-system work on the caller's thread.
#pragma once

#include "kit/coding/expected.h"

#include <atomic>
#include <optional>
#include <string>

namespace qm::transfers {

struct PrepareError {
    std::string text;             // the system's description
    bool permissionDenied = false;  // the item or something in it may not be read (EACCES)
};

struct PreparedFile {
    std::string path;                      // the file to send
    std::string name;                      // the name to announce
    bool wasFolder = false;
    std::optional<std::string> temporary;  // the private folder holding the archive

    // A plain file (or anything that is not a folder) gives itself; a folder is packed under
    // `temporaryRoot` (the default: $XDG_CACHE_HOME/quillmere/tmp, created 0700). Packing ends
    // early, leaving nothing behind, once `stop` is raised.
    static Expected<PreparedFile, PrepareError> prepare(const std::string& path,
                                                       const std::string& temporaryRoot = defaultTemporaryRoot(),
                                                       const std::atomic<bool>* stop = nullptr);
    // Removes the temporary folder, if the record has one; errors are ignored.
    void discard() const;

    static std::string defaultTemporaryRoot();
};

// Packs `folder` into a zip archive at `archive` (created 0600, never replacing a file): regular
// files deflated, folders as entries (empty ones kept), links whose relative target stays inside
// the folder as link entries; other links and special files are left out. Once `stop` is raised
// it fails with "stopped" between two entries or while writing the archive out.
Expected<Done, PrepareError> packFolder(const std::string& folder, const std::string& archive,
                                        const std::atomic<bool>* stop = nullptr);

}  // namespace qm::transfers
