// Whether a program runs from where the system installed it: its file and every folder above
// it owned by root and writable by nobody else, as under /usr, /usr/local or /opt. Stands where
// "runs from an Applications folder" stood: only such a copy may replace what the system runs.
// Reads the file system on every call; any thread.
#pragma once

#include <string>

namespace qm::install {

// For `path` (made absolute, links resolved): the file and each folder up to "/" are owned by
// uid 0 and not writable by group or others. False when any of them cannot be examined.
bool isInRootOwnedPrefix(const std::string& path);

// The running program's own file (/proc/self/exe) under that rule.
bool isInstalledInApplications();

// Whether nobody but root can change what `folder` holds: it and each folder above it are owned
// by uid 0, and it is writable by root alone; a folder above may be writable by all when it is
// sticky (as /tmp is), where nobody else can move or remove what root owns. False when any of
// them cannot be examined.
bool onlyRootChanges(const std::string& folder);

}  // namespace qm::install
