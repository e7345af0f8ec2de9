#include "tests/support/checkout_dirs.h"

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

}  // namespace qm::test
