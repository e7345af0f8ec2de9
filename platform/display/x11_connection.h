// One X connection owned by a value, and a trap that turns X protocol errors on the calling
// thread into a flag instead of the default handler's exit. For this folder and platform/capture.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace qm::platform_display {

class X11Connection {
public:
    // Opens `display` (empty: $DISPLAY); nothing when the server cannot be reached.
    static std::optional<X11Connection> open(const std::string& display);
    X11Connection(X11Connection&& other) noexcept : dpy_(other.dpy_), lost_(std::move(other.lost_)) {
        other.dpy_ = nullptr;
    }
    X11Connection& operator=(X11Connection&& other) noexcept;
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;
    ~X11Connection();

    ::Display* get() const { return dpy_; }
    // True once the connection to the server failed. Xlib's default would end the process; here
    // every later call on the connection does nothing and the owner winds down.
    bool lost() const { return lost_ && lost_->load(); }

private:
    X11Connection(::Display* dpy, std::unique_ptr<std::atomic<bool>> lost) : dpy_(dpy), lost_(std::move(lost)) {}
    ::Display* dpy_ = nullptr;
    std::unique_ptr<std::atomic<bool>> lost_;
};

// While it lives, protocol errors of this thread are recorded here. failed() syncs first, so it
// also sees errors of requests whose replies are not awaited.
class XErrorTrap {
public:
    explicit XErrorTrap(::Display* dpy);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    bool failed();
    int lastError() const { return error_; }
    void reset() { error_ = 0; }

private:
    friend int recordXError(::Display*, XErrorEvent*);
    ::Display* dpy_;
    XErrorTrap* outer_;
    int error_ = 0;
};

}  // namespace qm::platform_display
