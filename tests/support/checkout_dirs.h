#pragma once
// Where the checkout and its build folder are, for tests and benchmarks that run the programs,
// scripts and fixtures beside them. The folders are compiled into one small file
// (checkout_dirs.cpp) rather than into every file that uses them, so the other objects come out
// the same in any checkout and a compiler cache reuses them across checkouts.

#include <string>
#include <string_view>

namespace qm::test {

// The checkout's top folder, and the build folder the test programs were built in.
const std::string& sourceDir();
const std::string& buildDir();

// A path below either folder, e.g. sourcePath("tests/kit/rfb/fixtures/x.hex").
std::string sourcePath(std::string_view relative);
std::string buildPath(std::string_view relative);

// Where a picture a test keeps for a person to open goes: `name` in $QM_SCREENSHOT_DIR when it
// is set, else in the build folder's screenshots/ (made when missing), so that two checkouts on
// one machine keep theirs apart.
std::string keptPicturePath(std::string_view name);

}  // namespace qm::test
