// What every window list told holds, whatever the compositor said: the windows listed are the
// ones whose facts were completed and that are not gone, each once, with frames of sizes a
// screen can have; the front window's application is one of the desktop entries or none.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/applications/desktop_entries.h"
#include "platform/desktop_session/window_list.h"

inline const std::vector<qm::platform_applications::DesktopApp>& fuzzedApps() {
    static const std::vector<qm::platform_applications::DesktopApp> apps = [] {
        std::vector<qm::platform_applications::DesktopApp> out;
        for (const char* id : {"test.quillmere.eventlog", "org.kde.dolphin", "foot"}) {
            auto entry = qm::platform_applications::parseDesktopEntry(
                std::string("[Desktop Entry]\nType=Application\nName=") + id + " app\nExec=" + id + "\n");
            out.push_back({id, std::string("/apps/") + id + ".desktop", *entry});
        }
        return out;
    }();
    return apps;
}

inline void checkWindowList(const qm::platform_desktop_session::WindowList& told, bool byStacking,
                            const std::set<std::uint32_t>& listed) {
    const auto list = told.frontToBack(byStacking);
    std::set<std::uint32_t> seen;
    for (const auto& w : list) {
        if (!listed.count(w.number) || !seen.insert(w.number).second) std::abort();
        if (w.frame && (w.frame->width < 0 || w.frame->height < 0 || w.frame->width > 1 << 20 || w.frame->height > 1 << 20))
            std::abort();
    }
    if (seen.size() != listed.size()) std::abort();
    const auto front = std::find_if(list.begin(), list.end(), [](const auto& w) { return w.active; });
    if (front == list.end()) return;
    const auto app = qm::platform_desktop_session::applicationOfWindow(*front, fuzzedApps());
    if (!app.id.empty() && std::none_of(fuzzedApps().begin(), fuzzedApps().end(), [&](const auto& a) { return a.id == app.id; }))
        std::abort();
}
