// The two system permissions the host needs, as the views show them: recording the screen and
// controlling input, as the desktop backend answers. An X server asks nobody; a Wayland desktop's
// portal asks the person in the system's dialogs (asking shows one, and the answer comes later);
// on GNOME the person allows both once here, in the host's own window, and the host keeps the
// grant. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm::platform_desktop {
class DesktopBackend;
}

namespace qm::host::app {

class Permissions {
public:
    struct Probe {
        std::function<bool()> screenRecording;
        std::function<bool()> accessibility;
        // Asking: the desktop's dialog opens (systemDialog), or the grant is recorded at once
        // (hostGrant). Absent where nobody is asked (X11).
        std::function<void()> askScreenRecording;
        std::function<void()> askAccessibility;
        // Taking a grant kept here back (hostGrant only).
        std::function<void()> withdrawScreenRecording;
        std::function<void()> withdrawAccessibility;
        // Why the person's stop with the desktop's own indicator holds the screen and control,
        // and lifting it; absent where the desktop has no such stop.
        std::function<std::optional<std::string>()> stoppedAtDesktop;
        std::function<void()> allowAgain;
        // Whether the desktop is a Wayland one (where it decides who may see and control it).
        bool wayland = false;
        // Whether the desktop asks in dialogs of its own, whether one is open now, and whether the
        // person refused last time.
        bool systemDialogs = false;
        std::function<bool()> screenDialogOpen;
        std::function<bool()> accessibilityDialogOpen;
        std::function<bool()> screenRefused;
        std::function<bool()> accessibilityRefused;
        // Why the last request failed (asking again may work), and why this desktop cannot give
        // it at all (asking does nothing); nothing where neither holds.
        std::function<std::optional<std::string>()> screenFailure;
        std::function<std::optional<std::string>()> accessibilityFailure;
        std::function<std::optional<std::string>()> screenUnavailable;
        std::function<std::optional<std::string>()> accessibilityUnavailable;
    };
    // What the desktop backend answers.
    static Probe of(std::shared_ptr<platform_desktop::DesktopBackend> desktop);

    explicit Permissions(Probe probe);
    bool screenRecording() const { return screenRecording_; }
    bool accessibility() const { return accessibility_; }
    // Reads both again; each observer hears only of its own member's change.
    void refresh();
    // Whether the person grants them in the system's dialogs; asking shows the dialog.
    bool asksInDialogs() const { return probe_.systemDialogs; }
    // Whether the person grants them in the host's own window (the host keeps the grant).
    bool grantedHere() const { return !probe_.systemDialogs && bool(probe_.askScreenRecording); }
    bool onWayland() const { return probe_.wayland; }
    void askScreenRecording() const;
    void askAccessibility() const;
    // Whether a grant can be taken back here, and taking it back.
    bool withdrawable() const { return bool(probe_.withdrawScreenRecording); }
    void withdrawScreenRecording() const;
    void withdrawAccessibility() const;
    std::optional<std::string> stoppedAtDesktop() const { return ask(probe_.stoppedAtDesktop); }
    void allowAgain() const;
    bool screenDialogOpen() const { return probe_.screenDialogOpen && probe_.screenDialogOpen(); }
    bool accessibilityDialogOpen() const { return probe_.accessibilityDialogOpen && probe_.accessibilityDialogOpen(); }
    bool screenRefused() const { return probe_.screenRefused && probe_.screenRefused(); }
    bool accessibilityRefused() const { return probe_.accessibilityRefused && probe_.accessibilityRefused(); }
    std::optional<std::string> screenFailure() const { return ask(probe_.screenFailure); }
    std::optional<std::string> accessibilityFailure() const { return ask(probe_.accessibilityFailure); }
    std::optional<std::string> screenUnavailable() const { return ask(probe_.screenUnavailable); }
    std::optional<std::string> accessibilityUnavailable() const { return ask(probe_.accessibilityUnavailable); }
    void onScreenRecordingChange(std::function<void()> observer) { screenObserver_ = std::move(observer); }
    void onAccessibilityChange(std::function<void()> observer) { accessibilityObserver_ = std::move(observer); }

private:
    static std::optional<std::string> ask(const std::function<std::optional<std::string>()>& probe) {
        return probe ? probe() : std::nullopt;
    }

    Probe probe_;
    bool screenRecording_ = false;
    bool accessibility_ = false;
    std::function<void()> screenObserver_;
    std::function<void()> accessibilityObserver_;
};

}  // namespace qm::host::app
