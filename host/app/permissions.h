// The two system permissions the host needs, as the views show them: recording the screen and
// controlling input. On X11 recording works when the display opens and a 1x1 image of the root
// window can be read; control works when the XTEST extension is there. Tests force a refusal
// with QUILLMERE_TEST_DENY_SCREEN_CAPTURE or QUILLMERE_TEST_DENY_ACCESSIBILITY. Nothing here asks
// for anything: refresh only reads again. Main thread only.
#pragma once

#include <functional>
#include <string>

namespace qm::host::app {

class Permissions {
public:
    struct Probe {
        std::function<bool()> screenRecording;
        std::function<bool()> accessibility;
    };
    // The X11 probes on `display` ($DISPLAY when empty).
    static Probe x11(std::string display = {});

    explicit Permissions(Probe probe);
    bool screenRecording() const { return screenRecording_; }
    bool accessibility() const { return accessibility_; }
    // Reads both again; each observer hears only of its own member's change.
    void refresh();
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
