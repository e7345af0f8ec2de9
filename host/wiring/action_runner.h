// The event poster's way to do the devices' named actions: each the desktop's own (its
// DesktopActions), by the action. Shared by the phones' input and the viewing computers'.
#pragma once

#include <optional>
#include <string>

#include "host/services/input/event_poster.h"
#include "kit/wire/input_types.h"
#include "platform/desktop_backend/desktop_actions.h"

namespace qm::host::services {

inline std::optional<platform_desktop::DesktopAction> desktopActionFor(wire::MacAction action) {
    using A = platform_desktop::DesktopAction;
    using M = wire::MacAction;
    switch (action) {
        case M::missionControl: return A::overview;
        case M::appExpose: return A::applicationWindows;
        case M::spotlight: return A::search;
        case M::launchpad: return A::applications;
        case M::showDesktop: return A::showDesktop;
        case M::nextSpace: return A::nextWorkspace;
        case M::previousSpace: return A::previousWorkspace;
        case M::lockScreen: return A::lockScreen;
        case M::closeWindow: return A::closeWindow;
        case M::minimizeWindow: return A::minimizeWindow;
        case M::hideApp: return A::hideApplication;
        case M::quitApp: return A::quitApplication;
        case M::forceQuit: return A::forceQuit;
        case M::notificationCenter: return A::notifications;
        case M::doNotDisturb: return A::doNotDisturb;
        default: return std::nullopt;
    }
}

// `actions` outlives the runner.
inline EventPoster::ActionRunner actionRunner(platform_desktop::DesktopActions& actions) {
    return [&actions](wire::MacAction action) -> std::optional<std::string> {
        const auto asked = desktopActionFor(action);
        if (!asked)
            return std::string("this desktop has no ") + (action == wire::MacAction::dictation ? "dictation" : "such action");
        return actions.perform(*asked);
    };
}

}  // namespace qm::host::services
