// Where file transfers keep their files: "Quillmere Transfers" under the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share) with one private folder per purpose ("Outbox" for
// snapshot copies of outgoing files, "Partial uploads" for resumable incoming files), snapshot
// copies of files about to be sent, and the removal of old snapshots. No state; any thread;
// blocking file-system work on the caller's thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "kit/coding/date.h"
#include "kit/coding/expected.h"
#include "kit/coding/uuid.h"
#include "kit/transfers/outgoing_file.h"

namespace qm::transfers {

struct StorageError {
    std::string text;                    // the system's description, for logs and the user
    std::optional<SendError> refusal;    // set when the source itself was refused
};

namespace transfer_folder {
inline constexpr std::string_view root = "Quillmere Transfers";
inline constexpr std::string_view outbox = "Outbox";
inline constexpr std::string_view partialUploads = "Partial uploads";
}  // namespace transfer_folder

struct TransferStorage {
    static constexpr double snapshotKeepSeconds = 604'800;  // 7 days
    // A name a person finds in their folder: the platform's own words.
    static constexpr std::string_view stagedFallbackName = "File from phone";

    // The data folder, then "Quillmere Transfers", then `name`. Creates nothing.
    static std::string directory(std::string_view name);
    // Creates the folder and missing folders above it with mode 0700, then marks it as not to
    // be backed up. An existing folder is no error.
    static Expected<Done, StorageError> prepare(const std::string& folder);
    // Removes the UUID-named snapshot folders in `folder` that are at least 7 days old at `now`,
    // except those in `preserving`. Reports nothing.
    static void expireSnapshots(const std::string& folder, const std::set<coding::Uuid>& preserving, coding::Date now);
    // Copies `source` (links resolved) into `folder` under the safe form of `name`, by way of a
    // staging copy that a no-replace rename puts in place. Returns the copy's path.
    static Expected<std::string, StorageError> stage(const std::string& source, const std::string& folder,
                                                     std::string_view name);
};

}  // namespace qm::transfers
