// Which listed applications run now, told from the processes behind the open windows: a process
// the desktop launched names its desktop file in GIO_LAUNCHED_DESKTOP_FILE; any other counts
// when its executable has the name of an entry's program. Reads /proc; any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/applications/desktop_entries.h"

namespace qm::platform_applications {

// The entry that process `pid` runs: the one named by its GIO_LAUNCHED_DESKTOP_FILE, else the
// first whose program has the name of the process's executable; nothing when neither.
const DesktopApp* applicationOfProcess(const std::vector<DesktopApp>& apps, std::int64_t pid,
                                       const std::string& procRoot = "/proc");

// The ids of `apps` that one of `pids` runs; `procRoot` is "/proc" outside tests.
std::set<std::string> runningIDs(const std::vector<DesktopApp>& apps, const std::vector<std::int64_t>& pids,
                                 const std::string& procRoot = "/proc");

}  // namespace qm::platform_applications
