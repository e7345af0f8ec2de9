#include "platform/display/x11_connection.h"

#include <mutex>

namespace qm::platform_display {
namespace {
thread_local XErrorTrap* currentTrap = nullptr;
XErrorHandler previousHandler = nullptr;
}  // namespace

int recordXError(::Display* dpy, XErrorEvent* event) {
    if (currentTrap && currentTrap->dpy_ == dpy) {
        currentTrap->error_ = event->error_code;
        return 0;
    }
    // Not ours to judge: errors of other connections go where they went before.
    return previousHandler ? previousHandler(dpy, event) : 0;
}

std::optional<X11Connection> X11Connection::open(const std::string& display) {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        previousHandler = XSetErrorHandler(recordXError);
    });
    ::Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy) return std::nullopt;
    return X11Connection(dpy);
}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
    if (this != &other) {
        if (dpy_) XCloseDisplay(dpy_);
        dpy_ = other.dpy_;
        other.dpy_ = nullptr;
    }
    return *this;
}

X11Connection::~X11Connection() {
    if (dpy_) XCloseDisplay(dpy_);
}

XErrorTrap::XErrorTrap(::Display* dpy) : dpy_(dpy), outer_(currentTrap) { currentTrap = this; }

XErrorTrap::~XErrorTrap() {
    XSync(dpy_, False);
    currentTrap = outer_;
}

bool XErrorTrap::failed() {
    XSync(dpy_, False);
    return error_ != 0;
}

}  // namespace qm::platform_display
