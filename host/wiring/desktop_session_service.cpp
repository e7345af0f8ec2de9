// The desktop around the sessions: the application in front, told at session start and to every
// screen viewer when another one comes to the front, the display woken for a new viewer, and the
// trackpad gestures as the desktop's touchpad setting makes them.
#include "host/wiring/host_services.h"

#include "host/server/sessions/host_server.h"
#include "kit/runtime/executor.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/desktop_session/desktop_session.h"
#include "platform/desktop_settings/touchpad_settings.h"

namespace qm::host::services {

void installDesktopSession(HostServices& services) {
    // The trackpad gestures follow the desktop's touchpad setting; without GNOME's settings the
    // usual ones stand.
    if (std::shared_ptr<platform_desktop_settings::TouchpadSettingsReader> touchpad =
            platform_desktop_settings::TouchpadSettingsReader::open()) {
        services.keep(touchpad);
        services.hookSet().trackpadGestures = [reader = touchpad.get()] {
            return input::TrackpadGestures::forTouchpad(input::TrackpadGestures::macDefaults(),
                                                         reader->read().sendEvents != "disabled");
        };
    } else {
        services.log("desktop session: no GNOME touchpad settings; the usual trackpad gestures stand");
    }
    std::string problem;
    auto opened = services.desktop().openDesktopSession(&problem);
    if (!opened) {
        services.log("desktop session: " + problem + "; no front application, and the display is not woken");
        return;
    }
    std::shared_ptr<platform_desktop_session::DesktopSession> desktop = std::move(opened);
    services.keep(desktop);
    // Work posted by the watcher's thread runs only while the services live.
    auto alive = std::make_shared<bool>(true);
    services.keep(alive);
    std::weak_ptr<platform_desktop_session::DesktopSession> weak = desktop;
    auto& hooks = services.hookSet();

    hooks.frontApplication = [weak]() -> std::optional<std::pair<std::string, std::string>> {
        const auto desktop = weak.lock();
        if (!desktop) return std::nullopt;
        auto front = desktop->frontApplication();
        if (!front) return std::nullopt;
        return std::pair{std::move(front->id), std::move(front->name)};
    };
    hooks.declareUserActivity = [weak] {
        if (const auto desktop = weak.lock()) desktop->declareUserActivity();
    };
    // The watcher comes with the first session and stays.
    auto watching = std::make_shared<bool>(false);
    HostServices::chain(hooks.sessionStarted, [&services, weak, watching, alive = std::weak_ptr<bool>(alive)](
                                                  const Channel&) {
        const auto desktop = weak.lock();
        if (*watching || !desktop) return;
        *watching = true;
        auto* executor = services.environment().executor;
        desktop->watchFrontApplication([&services, executor, alive](const platform_desktop_session::FrontApplication& app) {
            executor->post([&services, alive, app] {
                if (alive.lock() && services.attached()) services.server().broadcastFrontApp(app.id, app.name);
            });
        });
    });
}

}  // namespace qm::host::services
