// Monitors from RandR 1.5 (XRRGetMonitors, XRRGetOutputPrimary), windows from the EWMH client
// list of the window manager.
// Before the X headers, whose Status macro would rename its result type.
#include "platform/files/files.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <string>
#include <mutex>

#include "platform/display/displays.h"
#include "platform/display/x11_connection.h"

namespace qm::platform_display {
namespace {

// Matches at the start of the name only, and by case: "eDP-1" is a panel, "DP-1" is not.
bool panelOutputName(const std::string& name) {
    for (const char* prefix : {"eDP", "LVDS", "DSI"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

// Xlib allocates the name, so it is copied before XFree. An atom the server rejects gives an empty
// string; the error itself goes to the trap that monitors() holds.
std::string atomName(::Display* dpy, Atom atom) {
    char* text = XGetAtomName(dpy, atom);
    if (!text) return {};
    std::string out(text);
    XFree(text);
    return out;
}

// The second source for builtIn: monitors() asks it only when the output's name did not already
// say panel. The property's value is itself an atom, so its name has to be fetched before it can
// be compared.
bool connectorIsPanel(::Display* dpy, RROutput output) {
    // With only-if-exists True, None means that nobody on this server has named the property, so
    // no output can carry it.
    Atom property = XInternAtom(dpy, "ConnectorType", True);
    if (property == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XRRGetOutputProperty(dpy, output, property, 0, 1, False, False, AnyPropertyType, &type, &format, &count,
                             &after, &data) != Success)
        return false;
    bool panel = false;
    // Xlib delivers format 32 items as longs, even where a long has 64 bits, so the value is read
    // through long and then narrowed to an atom.
    if (data && type == XA_ATOM && format == 32 && count == 1)
        panel = atomName(dpy, Atom(*reinterpret_cast<long*>(data))) == "Panel";
    if (data) XFree(data);
    return panel;
}

// Holds one connection for its whole life but keeps no results: each call asks the server again.
// The private readers set no trap of their own and count on the one in windows().
class X11Displays final : public DisplaySystem {
public:
    explicit X11Displays(X11Connection connection) : x_(std::move(connection)) {}

    std::vector<Monitor> monitors() override {
        ::Display* dpy = x_.get();
        std::vector<Monitor> out;
        // An output can disappear between two of the queries below. The trap keeps such an error
        // from reaching the default handler, which would end the process.
        XErrorTrap trap(dpy);
        ::Window root = DefaultRootWindow(dpy);
        int count = 0;
        // True asks for active monitors only.
        XRRMonitorInfo* list = XRRGetMonitors(dpy, root, True, &count);
        if (!list) return out;
        // The Current variant returns what the server already knows instead of probing the
        // hardware again. It may be null; then builtIn rests on the connector property alone.
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, root);
        RROutput primary = XRRGetOutputPrimary(dpy, root);
        for (int i = 0; i < count; ++i) {
            const XRRMonitorInfo& info = list[i];
            Monitor m;
            m.name = atomName(dpy, info.name);
            m.bounds = {info.x, info.y, info.width, info.height};
            // A monitor can span several outputs; the first one stands for it and gives the id,
            // the built-in flag and the primary comparison.
            if (info.noutput > 0) {
                RROutput output = info.outputs[0];
                m.id = std::uint32_t(output);
                m.primary = info.primary || output == primary;
                if (resources) {
                    if (XRROutputInfo* o = XRRGetOutputInfo(dpy, resources, output)) {
                        m.builtIn = panelOutputName(std::string(o->name, std::size_t(o->nameLen)));
                        XRRFreeOutputInfo(o);
                    }
                }
                m.builtIn = m.builtIn || connectorIsPanel(dpy, output);
            } else {
                // No outputs: a purely logical monitor, such as addX11Monitor makes. The name atom
                // serves as id there too, so both give the same number for the same monitor.
                m.id = std::uint32_t(info.name);
                m.primary = info.primary;
            }
            out.push_back(std::move(m));
        }
        if (resources) XRRFreeScreenResources(resources);
        XRRFreeMonitors(list);
        return out;
    }

    // Runs the full monitors() query on each call.
    std::optional<std::uint32_t> mainDisplay() override {
        auto list = monitors();
        for (const auto& m : list)
            if (m.primary) return m.id;
        if (list.empty()) return std::nullopt;
        return list.front().id;
    }

    std::vector<AppWindow> windows() override {
        ::Display* dpy = x_.get();
        XErrorTrap trap(dpy);
        std::vector<AppWindow> out;
        ::Window root = DefaultRootWindow(dpy);
        // The stacking list gives the true order. The fallback list is in order of first mapping,
        // oldest first, so after the reversal it runs from newest to oldest, which only
        // approximates front to back.
        auto clients = windowListProperty(root, "_NET_CLIENT_LIST_STACKING");
        if (clients.empty()) clients = windowListProperty(root, "_NET_CLIENT_LIST");
        // The list runs bottom to top; callers want the front first.
        std::reverse(clients.begin(), clients.end());
        for (::Window w : clients) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(dpy, w, &attributes)) continue;
            AppWindow info;
            info.number = std::uint32_t(w);
            info.onScreen = attributes.map_state == IsViewable;
            int x = 0, y = 0;
            ::Window child = 0;
            // The attributes give a position relative to the parent, which is often the window
            // manager's frame. Translating the window's own origin gives root coordinates: a
            // client at 4,28 inside a borderless frame at 100,50 comes out as 104,78.
            XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
            info.frame = {x, y, attributes.width, attributes.height};
            // The EWMH title is UTF-8 by definition. The older WM_NAME is accepted with whatever
            // type it has, and its bytes are copied unconverted.
            info.title = textProperty(w, "_NET_WM_NAME", "UTF8_STRING");
            if (info.title.empty()) info.title = textProperty(w, "WM_NAME", nullptr);
            info.pid = cardinal(w, "_NET_WM_PID").value_or(0);
            // The pid must be read first, because ownerName falls back on it.
            info.owner = ownerName(w, info.pid);
            info.layer = layerOf(w);
            if (trap.failed()) {  // the window went away while we read it
                trap.reset();
                continue;
            }
            out.push_back(std::move(info));
        }
        return out;
    }

private:
    // Empty when the property is absent, of another type or unreadable: the format check rejects
    // an absent one, and a type mismatch returns no items. The length is counted in 32-bit units,
    // so up to 65536 windows are read.
    std::vector<::Window> windowListProperty(::Window w, const char* name) {
        std::vector<::Window> out;
        ::Display* dpy = x_.get();
        Atom property = XInternAtom(dpy, name, False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, w, property, 0, 65536, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
                Success &&
            data && format == 32) {
            // As everywhere in Xlib, format 32 data is an array of longs; stepping through it as
            // 32-bit integers would split the ids on 64-bit systems.
            auto* ids = reinterpret_cast<unsigned long*>(data);
            out.assign(ids, ids + count);
        }
        if (data) XFree(data);
        return out;
    }

    // Keeps the order of the property, which layerOf needs for the window type.
    std::vector<Atom> atomListProperty(::Window w, const char* name) {
        std::vector<Atom> out;
        ::Display* dpy = x_.get();
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False, XA_ATOM, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 32) {
            auto* ids = reinterpret_cast<unsigned long*>(data);
            out.assign(ids, ids + count);
        }
        if (data) XFree(data);
        return out;
    }

    // A null typeName accepts any type, otherwise only the named one. The length is again in
    // 32-bit units, so at most 16384 bytes of text are read and the rest is cut off.
    std::string textProperty(::Window w, const char* name, const char* typeName) {
        ::Display* dpy = x_.get();
        Atom wanted = typeName ? XInternAtom(dpy, typeName, False) : AnyPropertyType;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 4096, False, wanted, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 8)
            out.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        return out;
    }

    // Nothing unless the property holds a 32-bit value of type CARDINAL, so a caller can tell a
    // missing value from a stored 0.
    std::optional<std::int64_t> cardinal(::Window w, const char* name) {
        ::Display* dpy = x_.get();
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::int64_t> out;
        if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) == Success &&
            data && format == 32 && count == 1)
            out = std::int64_t(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return out;
    }

    // Tries the class, then the instance name, and only then the process name from /proc, which
    // needs a known pid.
    std::string ownerName(::Window w, std::int64_t pid) {
        XClassHint hint{};
        std::string out;
        if (XGetClassHint(x_.get(), w, &hint)) {
            if (hint.res_class) out = hint.res_class;
            if (out.empty() && hint.res_name) out = hint.res_name;
            // Both strings are separate Xlib allocations. They are freed only here, after the
            // fallback above has had its chance to copy res_name.
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        if (out.empty() && pid > 0) {
            // The process can end while it is read (ESRCH): then there is no name.
            const auto read = qm::files::read_plain("/proc/" + std::to_string(pid) + "/comm", 256);
            // The kernel ends the name with a newline, which is cut: "firefox\n" gives "firefox".
            // Without a newline, find returns npos and the whole text is kept.
            if (read.ok()) out = read.value->substr(0, read.value->find('\n'));
        }
        return out;
    }

    // Only 0 marks a window as offered, so each special case must return something else. The
    // window type is judged before the state: a dock that is also kept above gives 20, not 3.
    int layerOf(::Window w) {
        ::Display* dpy = x_.get();
        auto types = atomListProperty(w, "_NET_WM_WINDOW_TYPE");
        // EWMH lists types in order of preference, so the first one decides. A window with no type
        // passes as normal, while a dialog gets 3.
        if (!types.empty() && types.front() != XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_NORMAL", False)) {
            if (types.front() == XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DESKTOP", False)) return -1;
            if (types.front() == XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False)) return 20;
            return 3;
        }
        // The first of the two states found in the list decides; other states, such as maximised,
        // leave the layer at 0.
        for (Atom state : atomListProperty(w, "_NET_WM_STATE")) {
            if (state == XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False)) return 3;
            if (state == XInternAtom(dpy, "_NET_WM_STATE_BELOW", False)) return -1;
        }
        return 0;
    }

    X11Connection x_;
};

}  // namespace

std::unique_ptr<DisplaySystem> openX11Displays(const std::string& display) {
    auto connection = X11Connection::open(display);
    if (!connection) return nullptr;
    // Moving the connection out leaves a null Display in the optional, so its destructor closes
    // nothing and the new object is the sole owner.
    return std::make_unique<X11Displays>(std::move(*connection));
}

}  // namespace qm::platform_display
