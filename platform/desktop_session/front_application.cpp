#include "platform/desktop_session/front_application.h"

#include "platform/applications/running_apps.h"

#include <algorithm>
#include <cctype>

namespace qm::platform_desktop_session {

namespace {

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

FrontApplication applicationOf(const WindowFacts& window,
                               const std::vector<platform_applications::DesktopApp>& apps,
                               const std::string& procRoot) {
    // The window's class names its desktop file for most applications; the process is asked
    // only after that, because an interpreter's executable would name the interpreter.
    const platform_applications::DesktopApp* found = nullptr;
    for (const auto* wmName : {&window.className, &window.instance}) {
        if (wmName->empty()) continue;
        auto match = std::find_if(apps.begin(), apps.end(), [&](const auto& app) { return sameText(app.id, *wmName); });
        if (match != apps.end()) {
            found = &*match;
            break;
        }
    }
    if (!found) found = platform_applications::applicationOfProcess(apps, window.pid, procRoot);
    if (found) return {found->id, found->entry.name};
    return {{}, !window.className.empty() ? window.className : window.title};
}

}  // namespace qm::platform_desktop_session
