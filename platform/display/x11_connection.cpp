#include "platform/display/x11_connection.h"

#include <unistd.h>

#include <mutex>

namespace qm::platform_display {
namespace {
thread_local XErrorTrap* currentTrap = nullptr;
XErrorHandler previousHandler = nullptr;


// Xlib's own handler ends the process itself; this one returns, so that each connection's exit
// handler decides: ours mark the connection lost, others keep Xlib's default (exit).
int returnFromIOError(::Display*) { return 0; }

void connectionLost(::Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }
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
        XSetIOErrorHandler(returnFromIOError);
    });
    ::Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy) return std::nullopt;
    auto lost = std::make_unique<std::atomic<bool>>(false);
    XSetIOErrorExitHandler(dpy, connectionLost, lost.get());
    return X11Connection(dpy, std::move(lost));
}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
    if (this != &other) {
        X11Connection dropped(std::move(*this));
        dpy_ = other.dpy_;
        lost_ = std::move(other.lost_);
        other.dpy_ = nullptr;
    }
    return *this;
}

X11Connection::~X11Connection() {
    if (!dpy_) return;
    if (lost()) {
        // Xlib keeps its display lock after a lost connection, so XCloseDisplay would wait for
        // ever: close the socket and leave the small Display record behind.
        close(ConnectionNumber(dpy_));
        return;
    }
    XCloseDisplay(dpy_);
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
