#include "platform/desktop_backend/desktop_actions.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/sway_ipc/sway_ipc.h"

#include "platform/dbus/bus.h"
#include "platform/lock_state/screen_lock_reader.h"

namespace qm::platform_desktop {

std::string_view desktopActionName(DesktopAction action) {
    switch (action) {
        case DesktopAction::overview: return "overview";
        case DesktopAction::applicationWindows: return "application windows";
        case DesktopAction::applications: return "applications";
        case DesktopAction::search: return "search";
        case DesktopAction::showDesktop: return "show desktop";
        case DesktopAction::nextWorkspace: return "next workspace";
        case DesktopAction::previousWorkspace: return "previous workspace";
        case DesktopAction::closeWindow: return "close window";
        case DesktopAction::minimizeWindow: return "minimise window";
        case DesktopAction::hideApplication: return "hide application";
        case DesktopAction::quitApplication: return "quit application";
        case DesktopAction::forceQuit: return "force quit";
        case DesktopAction::notifications: return "notifications";
        case DesktopAction::doNotDisturb: return "do not disturb";
        case DesktopAction::lockScreen: return "lock screen";
    }
    return "action";
}

namespace {

// What a desktop without the action answers, by the action.
std::string lacks(const std::string& desktop, DesktopAction action) {
    switch (action) {
        case DesktopAction::overview: return desktop + " has no overview of all windows";
        case DesktopAction::applicationWindows: return desktop + " has no view of one application's windows";
        case DesktopAction::applications: return desktop + " has no application grid";
        case DesktopAction::search: return desktop + " has no search of its own";
        case DesktopAction::showDesktop: return desktop + " has no way to show the desktop";
        case DesktopAction::notifications: return desktop + " has no notification list";
        case DesktopAction::doNotDisturb: return desktop + " has no do-not-disturb setting";
        default: return desktop + " cannot " + std::string(desktopActionName(action)) + " for other programs";
    }
}

// ---- X window managers (EWMH) ----

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

class EwmhActions final : public DesktopActions {
public:
    explicit EwmhActions(std::string display) : display_(std::move(display)) {}

    std::optional<std::string> perform(DesktopAction action) override {
        if (action == DesktopAction::lockScreen) return lockSession();
        Display* d = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
        if (!d) return std::string("the X display could not be opened");
        auto* previous = XSetErrorHandler(ignoreErrors);
        auto result = run(d, action);
        XSync(d, False);
        XSetErrorHandler(previous);
        XCloseDisplay(d);
        return result;
    }

private:
    static Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

    // The first `count` 32-bit items of a root or window property; empty when it has none.
    static std::vector<unsigned long> items(Display* d, Window w, const char* name, long count = 1) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(d, w, atom(d, name), 0, count, False, AnyPropertyType, &type, &format, &n, &after,
                               &data) == Success &&
            data && format == 32) {
            auto* values = reinterpret_cast<unsigned long*>(data);
            out.assign(values, values + n);
        }
        if (data) XFree(data);
        return out;
    }

    static void message(Display* d, Window about, const char* name, std::initializer_list<long> data) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = about;
        e.xclient.message_type = atom(d, name);
        e.xclient.format = 32;
        int i = 0;
        for (long v : data) e.xclient.data.l[i++] = v;
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }

    static std::string classOf(Display* d, Window w) {
        XClassHint hint{};
        if (!XGetClassHint(d, w, &hint)) return {};
        std::string out = hint.res_class ? hint.res_class : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }

    // The window in front and every managed window of its application (by its class).
    static std::vector<Window> applicationWindows(Display* d, Window active) {
        const auto cls = classOf(d, active);
        std::vector<Window> out{active};
        if (cls.empty()) return out;
        for (auto w : items(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", 4096))
            if (w != active && classOf(d, w) == cls) out.push_back(w);
        return out;
    }

    static std::optional<std::string> run(Display* d, DesktopAction action) {
        const Window root = DefaultRootWindow(d);
        const auto activeItems = items(d, root, "_NET_ACTIVE_WINDOW");
        const Window active = activeItems.empty() ? None : activeItems.front();
        const std::string noWindow = "no window is in front";
        switch (action) {
            case DesktopAction::nextWorkspace:
            case DesktopAction::previousWorkspace: {
                const auto count = items(d, root, "_NET_NUMBER_OF_DESKTOPS");
                const auto current = items(d, root, "_NET_CURRENT_DESKTOP");
                if (count.empty() || current.empty()) return std::string("this window manager keeps no workspaces");
                const long now = static_cast<long>(current.front()), n = static_cast<long>(count.front());
                const long next = action == DesktopAction::nextWorkspace ? now + 1 : now - 1;
                if (next >= 0 && next < n) message(d, root, "_NET_CURRENT_DESKTOP", {next, CurrentTime});
                return std::nullopt;
            }
            case DesktopAction::showDesktop: {
                const auto showing = items(d, root, "_NET_SHOWING_DESKTOP");
                const long now = showing.empty() ? 0 : static_cast<long>(showing.front());
                message(d, root, "_NET_SHOWING_DESKTOP", {now ? 0L : 1L});
                return std::nullopt;
            }
            case DesktopAction::closeWindow:
                if (active == None) return noWindow;
                message(d, active, "_NET_CLOSE_WINDOW", {CurrentTime, 2});
                return std::nullopt;
            case DesktopAction::quitApplication:
                if (active == None) return noWindow;
                for (auto w : applicationWindows(d, active)) message(d, w, "_NET_CLOSE_WINDOW", {CurrentTime, 2});
                return std::nullopt;
            case DesktopAction::minimizeWindow:
                if (active == None) return noWindow;
                XIconifyWindow(d, active, DefaultScreen(d));
                return std::nullopt;
            case DesktopAction::hideApplication:
                if (active == None) return noWindow;
                for (auto w : applicationWindows(d, active)) XIconifyWindow(d, w, DefaultScreen(d));
                return std::nullopt;
            case DesktopAction::forceQuit:
                if (active == None) return noWindow;
                XKillClient(d, active);
                return std::nullopt;
            default: return lacks("this window manager", action);
        }
    }

    std::string display_;
};

// ---- sway (i3's IPC) ----

class SwayActions final : public DesktopActions {
public:
    explicit SwayActions(std::string socket) : socket_(std::move(socket)) {}

    std::optional<std::string> perform(DesktopAction action) override {
        switch (action) {
            case DesktopAction::lockScreen: return lockSession();
            case DesktopAction::nextWorkspace: return command("workspace next");
            case DesktopAction::previousWorkspace: return command("workspace prev");
            case DesktopAction::closeWindow: return command("kill");
            case DesktopAction::quitApplication: return command("[app_id=\"__focused__\"] kill");
            case DesktopAction::minimizeWindow: return command("move scratchpad");
            case DesktopAction::hideApplication: return command("[app_id=\"__focused__\"] move scratchpad");
            case DesktopAction::forceQuit: return forceQuit();
            default: return lacks("sway", action);
        }
    }

private:
    // Each question within 5 s: sway answers in milliseconds.
    std::optional<std::string> ask(std::uint32_t type, std::string_view payload, std::string* problem) {
        return platform_sway::ask(socket_, type, payload, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                  problem);
    }

    std::optional<std::string> command(const std::string& text) {
        std::string problem;
        const auto body = ask(platform_sway::runCommand, text, &problem);
        if (!body) return problem;
        if (const auto refused = platform_sway::commandRefusal(*body)) return "sway refused \"" + text + "\": " + *refused;
        return std::nullopt;
    }

    // The focused window's process, ended at once (sway's kill only asks it to close).
    std::optional<std::string> forceQuit() {
        std::string problem;
        const auto body = ask(platform_sway::getTree, "", &problem);
        if (!body) return problem;
        const auto pid = platform_sway::focusedProcess(*body);
        if (!pid || *pid <= 1) return std::string("no window is in front");
        if (*pid == static_cast<long>(::getpid())) return std::string("the window in front is this program's own");
        if (::kill(static_cast<pid_t>(*pid), SIGKILL) != 0) return "the application in front could not be ended: " + std::string(std::strerror(errno));
        return std::nullopt;
    }

    std::string socket_;
};

class PlainActions final : public DesktopActions {
public:
    explicit PlainActions(std::string desktop) : desktop_(std::move(desktop)) {}
    std::optional<std::string> perform(DesktopAction action) override {
        if (action == DesktopAction::lockScreen) return lockSession();
        return lacks(desktop_, action);
    }

private:
    std::string desktop_;
};

}  // namespace

std::optional<std::string> lockSession() {
    std::string problem;
    auto bus = platform_dbus::Bus::open(platform_dbus::Bus::Kind::system, &problem);
    if (!bus) return "the session cannot be locked here: no system bus (" + problem + ")";
    const auto reply = bus->call({"org.freedesktop.login1", platform_lock::logindSessionPath(), "org.freedesktop.login1.Session"}, "Lock");
    if (!reply.ok()) return "logind did not lock the session: " + reply.error;
    return std::nullopt;
}

std::unique_ptr<DesktopActions> openEwmhActions(std::string display) {
    return std::make_unique<EwmhActions>(std::move(display));
}

std::unique_ptr<DesktopActions> openSwayActions(std::string socket) {
    if (socket.empty()) {
        const char* fromEnvironment = std::getenv("SWAYSOCK");
        if (!fromEnvironment || !*fromEnvironment) return nullptr;
        socket = fromEnvironment;
    }
    return std::make_unique<SwayActions>(std::move(socket));
}

std::unique_ptr<DesktopActions> openPlainActions(std::string desktop) {
    return std::make_unique<PlainActions>(desktop.empty() ? std::string("this desktop") : std::move(desktop));
}

}  // namespace qm::platform_desktop
