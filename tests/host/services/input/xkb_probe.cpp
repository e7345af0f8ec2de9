#include "tests/host/services/input/xkb_probe.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>

namespace qm::host {

std::optional<bool> repeatKeysOn(const std::string& displayName, const std::string& device) {
    ::Display* dpy = XOpenDisplay(displayName.c_str());
    if (!dpy) return std::nullopt;
    std::optional<bool> on;
    int n = 0;
    XDeviceInfo* devices = XListInputDevices(dpy, &n);
    for (int i = 0; devices && i < n; ++i) {
        if (!devices[i].name || device != devices[i].name) continue;
        XkbDescPtr desc = XkbGetMap(dpy, 0, static_cast<unsigned>(devices[i].id));
        if (desc && XkbGetControls(dpy, XkbAllControlsMask, desc) == Success && desc->ctrls)
            on = (desc->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
        if (desc) XkbFreeKeyboard(desc, XkbAllComponentsMask, True);
    }
    if (devices) XFreeDeviceList(devices);
    XCloseDisplay(dpy);
    return on;
}

}  // namespace qm::host
