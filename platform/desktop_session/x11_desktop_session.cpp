// The front application from EWMH: the window manager names the active window in the root
// window's _NET_ACTIVE_WINDOW; a watcher thread with a connection of its own waits for that
// property to change. Queries use a second connection on the caller's thread.
#include "platform/desktop_session/desktop_session.h"

#include "platform/display/x11_connection.h"
#include "platform/lock_state/screen_wake.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace qm::platform_desktop_session {

namespace {

using platform_display::X11Connection;
using platform_display::XErrorTrap;

// One property of a window as raw items; empty when it is missing or of another format.
std::vector<unsigned char> property(::Display* dpy, ::Window window, Atom name, Atom type, int wantFormat,
                                    unsigned long* items) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    *items = 0;
    if (XGetWindowProperty(dpy, window, name, 0, 1024, False, type, &actualType, &format, &count, &after, &data) !=
            Success ||
        !data) {
        return {};
    }
    std::vector<unsigned char> out;
    if (format == wantFormat && (type == AnyPropertyType || actualType == type)) {
        const std::size_t size = format == 8 ? count : count * sizeof(long);  // Xlib hands 32-bit items as longs
        out.assign(data, data + size);
        *items = count;
    }
    XFree(data);
    return out;
}

std::optional<long> cardinal(::Display* dpy, ::Window window, Atom name, Atom type) {
    unsigned long items = 0;
    const auto data = property(dpy, window, name, type, 32, &items);
    if (items < 1) return std::nullopt;
    long value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    return value;
}

struct Atoms {
    Atom activeWindow, wmPid, wmName, utf8;
    explicit Atoms(::Display* dpy)
        : activeWindow(XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False)),
          wmPid(XInternAtom(dpy, "_NET_WM_PID", False)),
          wmName(XInternAtom(dpy, "_NET_WM_NAME", False)),
          utf8(XInternAtom(dpy, "UTF8_STRING", False)) {}
};

// The active window's application; nothing when no window is active or it went away.
std::optional<FrontApplication> readFront(::Display* dpy, const Atoms& atoms) {
    XErrorTrap trap(dpy);  // the window may be destroyed between the reads
    const auto active = cardinal(dpy, DefaultRootWindow(dpy), atoms.activeWindow, XA_WINDOW);
    if (!active || *active == 0) return std::nullopt;
    const ::Window window = ::Window(*active);
    WindowFacts facts;
    XClassHint hint{};
    if (XGetClassHint(dpy, window, &hint)) {
        if (hint.res_name) facts.instance = hint.res_name;
        if (hint.res_class) facts.className = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    unsigned long items = 0;
    const auto title = property(dpy, window, atoms.wmName, atoms.utf8, 8, &items);
    facts.title.assign(title.begin(), title.end());
    if (facts.title.empty()) {
        const auto plain = property(dpy, window, XA_WM_NAME, XA_STRING, 8, &items);
        facts.title.assign(plain.begin(), plain.end());
    }
    facts.pid = cardinal(dpy, window, atoms.wmPid, XA_CARDINAL).value_or(0);
    if (trap.failed()) return std::nullopt;
    return applicationOf(facts, platform_applications::scanApplications(platform_applications::applicationFolders()));
}

class X11DesktopSession final : public DesktopSession {
public:
    X11DesktopSession(std::string display, X11Connection query)
        : display_(std::move(display)), query_(std::move(query)), queryAtoms_(query_.get()) {}

    ~X11DesktopSession() override {
        if (watcher_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
            watcher_.join();
        }
        if (stop_ >= 0) ::close(stop_);
    }

    std::optional<FrontApplication> frontApplication() override {
        if (query_.lost()) return std::nullopt;
        return readFront(query_.get(), queryAtoms_);
    }

    void watchFrontApplication(FrontHandler onChange) override {
        {
            std::lock_guard guard(lock_);
            handler_ = std::move(onChange);
        }
        if (watcher_.joinable()) return;
        auto connection = X11Connection::open(display_);
        if (!connection) return;
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        if (stop_ < 0) return;
        ::Display* dpy = connection->get();
        XSelectInput(dpy, DefaultRootWindow(dpy), PropertyChangeMask);
        // Read after selecting: any later change then comes as an event.
        auto current = readFront(dpy, Atoms(dpy));
        watcher_ = std::thread([this, x = std::move(*connection), current]() mutable { watch(x, std::move(current)); });
    }

    bool declareUserActivity() override { return platform_lock::wakeScreen(display_); }

private:
    void watch(X11Connection& x, std::optional<FrontApplication> last) {
        ::Display* dpy = x.get();
        const Atoms atoms(dpy);
        for (;;) {
            if (x.lost()) return;
            if (XPending(dpy) == 0) {
                pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
                if (fds[1].revents) return;
                if (fds[0].revents & (POLLERR | POLLHUP)) return;
                continue;
            }
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type != PropertyNotify || event.xproperty.atom != atoms.activeWindow) continue;
            auto front = readFront(dpy, atoms);
            if (!front || front == last) continue;
            last = front;
            FrontHandler handler;
            {
                std::lock_guard guard(lock_);
                handler = handler_;
            }
            if (handler) handler(*front);
        }
    }

    std::string display_;
    X11Connection query_;
    Atoms queryAtoms_;
    std::mutex lock_;
    FrontHandler handler_;
    std::thread watcher_;
    int stop_ = -1;
};

}  // namespace

std::unique_ptr<DesktopSession> openX11DesktopSession(const std::string& display, std::string* problem) {
    auto query = X11Connection::open(display);
    if (!query) {
        if (problem) *problem = "cannot open the X display " + (display.empty() ? std::string("$DISPLAY") : display);
        return nullptr;
    }
    return std::make_unique<X11DesktopSession>(display, std::move(*query));
}

}  // namespace qm::platform_desktop_session
