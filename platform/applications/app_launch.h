// Starts the application a desktop entry describes, the way the desktop does: its Exec line is
// split into words and run directly (no shell), detached so the child never waits to be reaped
// by us. Any thread.
#pragma once

#include <optional>
#include <string>

namespace qm::platform_applications {

// Nothing when the application was started; else why not.
std::optional<std::string> launchDesktopFile(const std::string& path);

}  // namespace qm::platform_applications
