// An X server for tests (Xvfb, Xvnc): started with "-displayfd" so it picks a free display number
// itself and tells it. The server is a child process owned by the caller's value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace qm::test {

// Runs an X server whose argv gets "-displayfd <fd>" appended and returns its display number,
// or nothing when it did not report one in time.
std::optional<int> startXServer(std::vector<std::string> argv, const std::string& logPath, ChildProcess& child);

}  // namespace qm::test
