#include <cstdlib>

#include "platform/desktop_backend/desktop_backend.h"
#include "platform/desktop_backend/wayland_parts.h"
#include "platform/wayland/connection.h"

namespace qm::platform_desktop {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

SessionFacts sessionFactsFromEnvironment() {
    return {environment("XDG_SESSION_TYPE"), environment("WAYLAND_DISPLAY"), environment("DISPLAY")};
}

SessionKind chooseSession(const SessionFacts& facts) {
    if (facts.sessionType == "wayland" && !facts.waylandDisplay.empty()) return SessionKind::wayland;
    if (facts.sessionType == "x11" && !facts.display.empty()) return SessionKind::x11;
    if (!facts.waylandDisplay.empty()) return SessionKind::wayland;
    if (!facts.display.empty()) return SessionKind::x11;
    return SessionKind::none;
}

std::shared_ptr<DesktopBackend> openSessionBackend(const SessionFacts& facts, std::string x11Display,
                                                   WaylandSettings wayland) {
    if (!x11Display.empty() || chooseSession(facts) != SessionKind::wayland) return openX11Backend(std::move(x11Display));
    // The compositor's own interfaces where it offers them to us; the desktop portal otherwise.
    std::string problem;
    if (wayland.prefer == "portal") return openWaylandBackend(std::move(wayland));
    if (auto gnome = openGnomeBackend(wayland, &problem)) return gnome;
    if (wayland.log) wayland.log("wayland: mutter's own interfaces: " + problem);
    if (auto connection = platform_wayland::Connection::open(facts.waylandDisplay, &problem)) {
        if (offersWlroots(*connection)) return openWlrootsBackend(std::move(connection), std::move(wayland));
        if (offersKWin(*connection)) return openKWinBackend(std::move(connection), std::move(wayland));
    } else if (wayland.log) {
        wayland.log("wayland: " + problem);
    }
    return openWaylandBackend(std::move(wayland));
}

}  // namespace qm::platform_desktop
