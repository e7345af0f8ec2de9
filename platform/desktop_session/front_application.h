// The application in front of the desktop: which one it is (its desktop-file id, the id devices
// know an application by) and its name, told from the active window's X properties and process.
// Pure; any thread.
#pragma once

#include "platform/applications/desktop_entries.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm::platform_desktop_session {

struct FrontApplication {
    std::string id;    // the desktop-file id; empty when no entry stands for the application
    std::string name;  // the entry's name, else the window's class, else its title
    friend bool operator==(const FrontApplication&, const FrontApplication&) = default;
};

// What the active window says about its application.
struct WindowFacts {
    std::string instance;   // WM_CLASS, first part
    std::string className;  // WM_CLASS, second part
    std::string title;      // _NET_WM_NAME, else WM_NAME
    std::int64_t pid = 0;   // _NET_WM_PID; 0 when unknown
};

// The entry whose id is the window's class or instance (any case), else the entry its process
// runs (platform_applications::applicationOfProcess); `procRoot` is "/proc" outside tests.
FrontApplication applicationOf(const WindowFacts& window,
                               const std::vector<platform_applications::DesktopApp>& apps,
                               const std::string& procRoot = "/proc");

}  // namespace qm::platform_desktop_session
