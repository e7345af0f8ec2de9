// A picture of a whole test display for a person to open after the run: taken into the test's
// folder (which goes with the test) and copied to the pictures kept for a person
// (keptPicturePath), which is printed.
#pragma once

#include "tests/support/checkout_dirs.h"
#include "tests/support/test_env.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace qm::test {

// The picture `file` copied to the kept picture `name`, whose path is printed and returned.
inline std::string keepPicture(const std::string& file, const std::string& name) {
    const auto kept = keptPicturePath(name);
    std::error_code ignored;
    std::filesystem::copy_file(file, kept, std::filesystem::copy_options::overwrite_existing, ignored);
    std::printf("screenshot: %s\n", kept.c_str());
    return kept;
}

// The root window of `display` (":N") into `file`, kept as the picture `name`; returns `file`.
inline std::string keepScreenshot(const std::string& display, const std::string& file, const std::string& name) {
    shell("DISPLAY=" + display + " import -window root " + file);
    keepPicture(file, name);
    return file;
}

}  // namespace qm::test
