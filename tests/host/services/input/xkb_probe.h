// Reads an input device's key-repeat setting straight from the X server, apart from the code under
// test. Kept out of the test files so X11's macros stay out of GoogleTest's way.
#pragma once

#include <optional>
#include <string>

namespace qm::host {

// Whether XKB RepeatKeys is on for the named input device; nothing when it cannot be read.
std::optional<bool> repeatKeysOn(const std::string& displayName, const std::string& device);

}  // namespace qm::host
