/*
 * Reads xscreensaver's status from a root-window property over an X connection that the reader
 * owns from opening to destruction. Both atoms are looked up once, in the constructor, so locked()
 * needs just the property request.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/lock_state/screen_lock_reader.h"

namespace qm::platform_lock {
namespace {

class XScreenSaverLockReader final : public ScreenLockReader {
public:
    explicit XScreenSaverLockReader(Display* d)
        : display_(d), status_(XInternAtom(d, "_SCREENSAVER_STATUS", False)), lock_(XInternAtom(d, "LOCK", False)) {}
    ~XScreenSaverLockReader() override { XCloseDisplay(display_); }

    std::optional<bool> locked() override {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads up to three 32-bit items from offset 0 and leaves the property in place.
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), status_, 0, 3, False, XA_INTEGER, &type, &format,
                               &count, &after, &data) != Success)
            return std::nullopt;
        // Xlib hands over format 32 data as an array of long, 8 bytes apiece on 64-bit Linux, so
        // the first element is read below through a long pointer.
        bool isLocked = false;
        // Without the property no xscreensaver runs, so it holds no lock.
        if (data && type == XA_INTEGER && format == 32 && count >= 1)
            isLocked = static_cast<Atom>(reinterpret_cast<long*>(data)[0]) == lock_;
        if (data) XFree(data);
        return isLocked;
    }

private:
    Display* display_;
    Atom status_;
    Atom lock_;
};

}  // namespace

std::unique_ptr<ScreenLockReader> openXScreenSaverLockReader(const std::string& display) {
    Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!d) return nullptr;
    return std::make_unique<XScreenSaverLockReader>(d);
}

}  // namespace qm::platform_lock
