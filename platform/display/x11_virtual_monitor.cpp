/*
 * Widens the X screen to the right and declares the new strip a RandR monitor, then takes both
 * back when the owning object dies. The state lives in the X server under the monitor's name: each
 * operation opens its own connection and finds the monitor again by that name. The screen has to
 * grow before the monitor is placed on it, and undoing runs the other way round. The wrapper
 * object adds lifetime, waiting and window moving on top of the free functions.
 */
#include "platform/display/x11_virtual_monitor.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <thread>

#include "platform/display/x11_connection.h"

namespace qm::platform_display {
namespace {

// Creates the atom if it is new, as a monitor about to be added needs one. Removing and looking up
// use only-if-exists instead, so they leave no new atoms behind.
Atom monitorAtom(::Display* dpy, const std::string& name) { return XInternAtom(dpy, name.c_str(), False); }

// True only when the monitor was listed and the server accepted the deletion. It looks first
// because deleting an unknown name is a protocol error; False in the query includes inactive
// monitors.
bool deleteMonitor(::Display* dpy, ::Window root, Atom name) {
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy, root, False, &count);
    bool found = false;
    for (int i = 0; list && i < count; ++i) found = found || list[i].name == name;
    if (list) XRRFreeMonitors(list);
    if (found) {
        XErrorTrap trap(dpy);
        XRRDeleteMonitor(dpy, root, name);
        // failed() syncs, so the deletion has been carried out before the caller reads the monitor
        // list again.
        found = !trap.failed();
    }
    return found;
}

}  // namespace

// The result carries either the monitor or a failure text.
MonitorResult addX11Monitor(const std::string& display, const MonitorRequest& request) {
    MonitorResult result;
    auto x = X11Connection::open(display);
    if (!x) {
        result.failure = "no X display";
        return result;
    }
    ::Display* dpy = x->get();
    ::Window root = DefaultRootWindow(dpy);
    int screen = DefaultScreen(dpy);
    // These sizes were recorded when the connection opened and do not follow the resize below, so
    // they serve both as the new monitor's position and for the way back.
    const int oldWidth = DisplayWidth(dpy, screen), oldHeight = DisplayHeight(dpy, screen);
    const int oldMmWidth = DisplayWidthMM(dpy, screen), oldMmHeight = DisplayHeightMM(dpy, screen);

    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    if (!XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH)) {
        result.failure = "no screen size range";
        return result;
    }
    // The strip goes to the right of everything: a 1920x1080 screen and a request for 1280x1400
    // give a 3200x1400 screen with the monitor at x 1920.
    const int newWidth = oldWidth + request.width;
    const int newHeight = std::max(oldHeight, request.height);
    if (newWidth > maxW || newHeight > maxH) {
        result.failure = "screen cannot grow to " + std::to_string(newWidth) + "x" + std::to_string(newHeight) +
                         " (largest " + std::to_string(maxW) + "x" + std::to_string(maxH) + ")";
        return result;
    }
    {
        XErrorTrap trap(dpy);
        XRRSetScreenSize(dpy, root, newWidth, newHeight, oldMmWidth + request.widthMillimetres,
                         std::max(oldMmHeight, request.heightMillimetres));
        // The resize request has no reply, so a refusal shows only after the sync in failed().
        if (trap.failed()) {
            result.failure = "screen size refused";
            return result;
        }
    }
    Atom name = monitorAtom(dpy, request.name);
    // Zero outputs: the monitor is an area of the screen with no hardware behind it.
    XRRMonitorInfo* info = XRRAllocateMonitor(dpy, 0);
    info->name = name;
    info->primary = False;
    info->automatic = False;
    info->x = oldWidth;
    info->y = 0;
    info->width = request.width;
    info->height = request.height;
    info->mwidth = request.widthMillimetres;
    info->mheight = request.heightMillimetres;
    bool ok = true;
    {
        XErrorTrap trap(dpy);
        XRRSetMonitor(dpy, root, info);
        ok = !trap.failed();
    }
    XRRFreeMonitors(info);
    if (ok) {
        // A monitor nobody can read is no display: check its far corner.
        XErrorTrap trap(dpy);
        // In the example above this reads the pixel 3199,1399. A point outside the root window
        // would be a protocol error and give no image.
        XImage* image = XGetImage(dpy, root, oldWidth + request.width - 1, request.height - 1, 1, 1, AllPlanes, ZPixmap);
        ok = image && !trap.failed();
        if (image) XDestroyImage(image);
        if (!ok) result.failure = "new area cannot be read";
    } else {
        result.failure = "monitor refused";
    }
    if (!ok) {
        // The monitor goes first, then the area under it. If the monitor was refused, none is
        // normally listed under that name and the deletion does nothing.
        deleteMonitor(dpy, root, name);
        XErrorTrap trap(dpy);
        XRRSetScreenSize(dpy, root, oldWidth, oldHeight, oldMmWidth, oldMmHeight);
        return result;
    }
    Monitor m;
    // The same id that X11Displays reports for a monitor without outputs, so the caller can find
    // it in that list.
    m.id = std::uint32_t(name);
    m.name = request.name;
    m.bounds = {oldWidth, 0, request.width, request.height};
    result.monitor = m;
    return result;
}

// False when the server cannot be reached, the name is unknown or the deletion is refused; the
// screen then keeps its size. True speaks of the monitor only, not of whether the screen shrank.
bool removeX11Monitor(const std::string& display, const std::string& name) {
    auto x = X11Connection::open(display);
    if (!x) return false;
    ::Display* dpy = x->get();
    ::Window root = DefaultRootWindow(dpy);
    Atom atom = XInternAtom(dpy, name.c_str(), True);
    if (atom == None || !deleteMonitor(dpy, root, atom)) return false;
    // Shrink back to the monitors that are left.
    int count = 0, right = 0, bottom = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy, root, False, &count);
    // Finds the furthest right and bottom edges in use. With one 1920x1080 monitor left at the
    // origin, a 3200x1400 screen goes back to 1920x1080.
    for (int i = 0; list && i < count; ++i) {
        right = std::max(right, list[i].x + list[i].width);
        bottom = std::max(bottom, list[i].y + list[i].height);
    }
    if (list) XRRFreeMonitors(list);
    int screen = DefaultScreen(dpy);
    // Both edges stay 0 when no monitor could be listed; the screen is then left alone. It is only
    // resized when at least one side has room to spare.
    if (right > 0 && bottom > 0 && (right < DisplayWidth(dpy, screen) || bottom < DisplayHeight(dpy, screen))) {
        XErrorTrap trap(dpy);
        XRRSetScreenSize(dpy, root, right, bottom, DisplayWidthMM(dpy, screen), DisplayHeightMM(dpy, screen));
    }
    return true;
}

bool hasX11Monitor(const std::string& display, const std::string& name) {
    auto x = X11Connection::open(display);
    if (!x) return false;
    ::Display* dpy = x->get();
    Atom atom = XInternAtom(dpy, name.c_str(), True);
    if (atom == None) return false;
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy, DefaultRootWindow(dpy), False, &count);
    bool found = false;
    for (int i = 0; list && i < count; ++i) found = found || list[i].name == atom;
    if (list) XRRFreeMonitors(list);
    return found;
}

// Asks the window manager to move the window instead of moving it directly. True means that the
// server reported no error, not that the window manager complied.
bool moveActiveX11Window(const std::string& display, Rect area, int titleBar, std::int64_t ownPid) {
    auto x = X11Connection::open(display);
    if (!x) return false;
    ::Display* dpy = x->get();
    ::Window root = DefaultRootWindow(dpy);
    XErrorTrap trap(dpy);
    auto readCardinal = [&](::Window w, const char* name, Atom type) -> std::optional<unsigned long> {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> out;
        if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, type, &actual, &format, &count,
                               &after, &data) == Success &&
            data && format == 32 && count == 1)
            out = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        return out;
    };
    // The active window can close at any moment; the trap above catches the errors that follow.
    auto active = readCardinal(root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == 0) return false;
    // A window that states no pid cannot be recognised as our own and is moved.
    if (auto pid = readCardinal(::Window(*active), "_NET_WM_PID", XA_CARDINAL); pid && std::int64_t(*pid) == ownPid)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = ::Window(*active);
    event.xclient.message_type = XInternAtom(dpy, "_NET_MOVERESIZE_WINDOW", False);
    event.xclient.format = 32;
    // Gravity from the window, x, y, width and height given, source: a pager.
    event.xclient.data.l[0] = (1 << 8) | (1 << 9) | (1 << 10) | (1 << 11) | (2 << 12);
    event.xclient.data.l[1] = area.x;
    event.xclient.data.l[2] = area.y + titleBar;
    event.xclient.data.l[3] = area.width;
    // The height gives up what the title bar takes: 1400 with a title bar of 40 leaves 1360 from y
    // 40 down. The floor of 1 is there because X allows no window of zero or negative height.
    event.xclient.data.l[4] = std::max(1, area.height - titleBar);
    // Sent to the root window with these masks, the message reaches the window manager, which is
    // the client that selects redirection there.
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(dpy);
    return !trap.failed();
}

namespace {

// Ties the monitor on the server to a C++ lifetime; the stored display and name are all it needs
// to find it again.
class X11VirtualMonitor final : public VirtualMonitor {
public:
    X11VirtualMonitor(std::string display, std::string name, Monitor monitor)
        : display_(std::move(display)), name_(std::move(name)), monitor_(std::move(monitor)) {}
    ~X11VirtualMonitor() override { removeX11Monitor(display_, name_); }

    Monitor monitor() const override { return monitor_; }
    // The deadline is tested before the question, so a limit of zero returns false without asking.
    // With 250 ms it asks at roughly 0, 100 and 200 ms and gives up at about 300.
    bool waitUntilOnline(std::chrono::milliseconds limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (hasX11Monitor(display_, name_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    bool moveFocusedWindow(int titleBar, std::int64_t ownPid) override {
        // Uses the bounds from when the monitor was made; they are not read again.
        return moveActiveX11Window(display_, monitor_.bounds, titleBar, ownPid);
    }

private:
    std::string display_;
    std::string name_;
    Monitor monitor_;
};

}  // namespace

// On failure returns null and, if problem is given, stores the reason there; on success problem is
// left untouched.
std::unique_ptr<VirtualMonitor> addX11VirtualMonitor(const std::string& display, const MonitorRequest& request,
                                                     std::string* problem) {
    auto result = addX11Monitor(display, request);
    if (!result.monitor) {
        if (problem) *problem = result.failure;
        return nullptr;
    }
    return std::make_unique<X11VirtualMonitor>(display, request.name, *result.monitor);
}

}  // namespace qm::platform_display
