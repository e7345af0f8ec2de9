// A picture of a whole test display for a person to open after the run: taken into the test's
// folder (which goes with the test) and copied to a place that stays, which is printed.
#pragma once

#include "tests/support/test_env.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace qm::test {

// The root window of `display` (":N") into `file`, copied to `kept`; returns `file`.
inline std::string keepScreenshot(const std::string& display, const std::string& file, const std::string& kept) {
    shell("DISPLAY=" + display + " import -window root " + file);
    std::error_code ignored;
    std::filesystem::copy_file(file, kept, std::filesystem::copy_options::overwrite_existing, ignored);
    std::printf("screenshot: %s\n", kept.c_str());
    return file;
}

}  // namespace qm::test
