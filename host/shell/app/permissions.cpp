#include "host/shell/app/permissions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

#include "platform/desktop_backend/desktop_backend.h"

namespace qm::host::app {

namespace {

bool denied(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value && std::string(value) != "0";
}

// An X error while probing is an answer ("no"), never the end of the process.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

template <class F>
bool withDisplay(const std::string& name, F&& probe) {
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return false;
    auto* previous = XSetErrorHandler(ignoreErrors);
    const bool result = probe(display);
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return result;
}

}  // namespace

Permissions::Probe Permissions::x11(std::string display) {
    Probe probe;
    probe.screenRecording = [display] {
        if (denied("QUILLMERE_TEST_DENY_SCREEN_CAPTURE")) return false;
        return withDisplay(display, [](Display* d) {
            XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
            if (!image) return false;
            XDestroyImage(image);
            return true;
        });
    };
    probe.accessibility = [display] {
        if (denied("QUILLMERE_TEST_DENY_ACCESSIBILITY")) return false;
        return withDisplay(display, [](Display* d) {
            int event = 0, error = 0, major = 0, minor = 0;
            return XTestQueryExtension(d, &event, &error, &major, &minor) == True;
        });
    };
    return probe;
}

Permissions::Probe Permissions::dialogs(std::shared_ptr<platform_desktop::DesktopBackend> desktop) {
    using State = platform_desktop::Permission::State;
    Probe probe;
    probe.screenRecording = [desktop] { return desktop->screenPermission().granted(); };
    probe.accessibility = [desktop] { return desktop->inputPermission().granted(); };
    probe.askScreenRecording = [desktop] { desktop->askScreenPermission(); };
    probe.askAccessibility = [desktop] { desktop->askInputPermission(); };
    probe.screenDialogOpen = [desktop] { return desktop->screenPermission().state == State::asking; };
    probe.accessibilityDialogOpen = [desktop] { return desktop->inputPermission().state == State::asking; };
    probe.screenRefused = [desktop] { return desktop->screenPermission().state == State::refused; };
    probe.accessibilityRefused = [desktop] { return desktop->inputPermission().state == State::refused; };
    return probe;
}

void Permissions::askScreenRecording() const {
    if (probe_.askScreenRecording) probe_.askScreenRecording();
}

void Permissions::askAccessibility() const {
    if (probe_.askAccessibility) probe_.askAccessibility();
}

Permissions::Permissions(Probe probe) : probe_(std::move(probe)) {
    screenRecording_ = probe_.screenRecording && probe_.screenRecording();
    accessibility_ = probe_.accessibility && probe_.accessibility();
}

void Permissions::refresh() {
    const bool screen = probe_.screenRecording && probe_.screenRecording();
    if (screen != screenRecording_) {
        screenRecording_ = screen;
        if (screenObserver_) screenObserver_();
    }
    const bool control = probe_.accessibility && probe_.accessibility();
    if (control != accessibility_) {
        accessibility_ = control;
        if (accessibilityObserver_) accessibilityObserver_();
    }
}

}  // namespace qm::host::app
