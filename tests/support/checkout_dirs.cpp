/*
 * Supplies the checkout and build folders, fixed at compile time by two macros, and builds paths
 * below them.
 */
#include "tests/support/checkout_dirs.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qm::test {

const std::string& sourceDir() {
    static const std::string dir = QM_CHECKOUT_SOURCE_DIR;
    return dir;
}

const std::string& buildDir() {
    static const std::string dir = QM_CHECKOUT_BUILD_DIR;
    return dir;
}

std::string sourcePath(std::string_view relative) { return sourceDir() + "/" + std::string(relative); }

std::string buildPath(std::string_view relative) { return buildDir() + "/" + std::string(relative); }

std::string keptPicturePath(std::string_view name) {
    const char* chosen = std::getenv("QM_SCREENSHOT_DIR");
    // A variable that is set but empty counts as not set.
    const std::string folder = chosen && *chosen ? std::string(chosen) : buildPath("screenshots");
    std::error_code ignored;
    // Errors are dropped here, so a folder that could not be made shows up when the caller writes
    // the picture.
    std::filesystem::create_directories(folder, ignored);
    return folder + "/" + std::string(name);
}

}  // namespace qm::test
