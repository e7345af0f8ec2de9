/*
 * Sends the wake-up requests over an X connection that lives no longer than the call.
 */
#include "platform/lock_state/screen_wake.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

namespace qm::platform_lock {

bool wakeScreen(const std::string& display) {
    Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!d) return false;
    XResetScreenSaver(d);
    int event = 0, error = 0;
    if (DPMSQueryExtension(d, &event, &error) && DPMSCapable(d)) DPMSForceLevel(d, DPMSModeOn);
    // Waits until the server has processed the requests, before the connection is closed.
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

}  // namespace qm::platform_lock
