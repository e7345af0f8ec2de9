// The two system permissions the host needs, as the views show them: recording the screen and
// controlling input. On X11 recording works when the display opens and a 1x1 image of the root
// window can be read; control works when the XTEST extension is there; nobody is asked. Tests
// force a refusal with QUILLMERE_TEST_DENY_SCREEN_CAPTURE or QUILLMERE_TEST_DENY_ACCESSIBILITY.
// On Wayland the person answers the system's dialogs (the desktop portal's): asking shows one,
// and the answer comes later. Main thread only.
#pragma once

#include <functional>
#include <memory>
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
        // Where the desktop asks the person in a dialog of its own: showing it, whether it is
        // open now, and whether the person refused last time. Absent where nobody is asked (X11).
        std::function<void()> askScreenRecording;
        std::function<void()> askAccessibility;
        std::function<bool()> screenDialogOpen;
        std::function<bool()> accessibilityDialogOpen;
        std::function<bool()> screenRefused;
        std::function<bool()> accessibilityRefused;
    };
    // The X11 probes on `display` ($DISPLAY when empty).
    static Probe x11(std::string display = {});
    // The answers the person gave in the desktop's dialogs (a Wayland desktop's portal).
    static Probe dialogs(std::shared_ptr<platform_desktop::DesktopBackend> desktop);

    explicit Permissions(Probe probe);
    bool screenRecording() const { return screenRecording_; }
    bool accessibility() const { return accessibility_; }
    // Reads both again; each observer hears only of its own member's change.
    void refresh();
    // Whether the person grants them in the system's dialogs; asking shows the dialog.
    bool asksInDialogs() const { return bool(probe_.askScreenRecording); }
    void askScreenRecording() const;
    void askAccessibility() const;
    bool screenDialogOpen() const { return probe_.screenDialogOpen && probe_.screenDialogOpen(); }
    bool accessibilityDialogOpen() const { return probe_.accessibilityDialogOpen && probe_.accessibilityDialogOpen(); }
    bool screenRefused() const { return probe_.screenRefused && probe_.screenRefused(); }
    bool accessibilityRefused() const { return probe_.accessibilityRefused && probe_.accessibilityRefused(); }
    void onScreenRecordingChange(std::function<void()> observer) { screenObserver_ = std::move(observer); }
    void onAccessibilityChange(std::function<void()> observer) { accessibilityObserver_ = std::move(observer); }

private:
    Probe probe_;
    bool screenRecording_ = false;
    bool accessibility_ = false;
    std::function<void()> screenObserver_;
    std::function<void()> accessibilityObserver_;
};

}  // namespace qm::host::app
