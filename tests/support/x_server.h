// An X server for tests (Xvfb, Xvnc): started with "-displayfd" so it picks a free display number
// itself and tells it. The server is a child process owned by the caller's value.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace qm::test {

// Runs an X server whose argv gets "-displayfd <fd>" appended and returns its display number,
// or nothing when it did not report one in time.
std::optional<int> startXServer(std::vector<std::string> argv, const std::string& logPath, ChildProcess& child);

// Waits until a window manager manages `display` (":N"): it has announced itself on the root
// window. Windows mapped before that may be placed where the manager would not put them. False
// when none did within the bound.
bool waitForWindowManager(const std::string& display, std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace qm::test
