// A package file checked against its release as it is read, 64 KiB at a time, and optionally
// copied as it is read: the updater checks what it downloaded, and the install step checks the
// copy it makes in a place only root writes, right before the installer has it. Blocking. Any
// thread.
#pragma once

#include "kit/updates/update_feed.h"

#include <optional>
#include <string>
#include <system_error>

namespace qm::updates {

struct PackageFileProblem {
    // The package is not the release's; otherwise `error` says why it could not be read or copied.
    std::optional<PackageProblem> problem;
    std::error_code error;

    // The sentence the updater logs and shows.
    std::string text() const;
};

// Reads `from` to its end and checks what it read against `release`; what it read is also
// written to `copy` when that is not -1. Reading stops as soon as more bytes come than the
// release's size. Nothing when the file is the release's package.
std::optional<PackageFileProblem> checkPackageFile(int from, const Release& release, const crypto::Key32& key,
                                                   int copy = -1);

}  // namespace qm::updates
