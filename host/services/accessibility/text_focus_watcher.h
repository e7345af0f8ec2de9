// Whether the keyboard focus is where text can be typed, and where on the screen, followed
// through the accessibility tree's focus notices: the element that took the focus last, looked at
// again a moment after each notice (a burst of notices gives one look). Devices raise their
// keyboard and show where typing goes from what it reports. Blocking: used on the accessibility
// thread only, like the tree. No locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/accessibility/accessibility_tree.h"

namespace qm::host {

class TextFocusWatcher {
public:
    // Whether the focused element takes typed text, and its caret's (else its own) box in
    // screen pixels; nothing when no place is known.
    struct Focus {
        bool editable = false;
        std::optional<platform_accessibility::ElementBox> frame;
        // The element is a terminal (its shortcuts take Control+Shift).
        bool terminal = false;
        friend bool operator==(const Focus&, const Focus&) = default;
    };

    static constexpr std::chrono::milliseconds refreshDelay{100};
    // The roles that take typed text whatever their states say (a terminal takes keys, not
    // edits); otherwise the element's editable state decides.
    static bool isEditable(platform_accessibility::Element& element);
    // The caret's box when it is usable: a positive height, not at the screen's corner, and not
    // more than twice as tall as the element.
    static std::optional<platform_accessibility::ElementBox> caretFrame(platform_accessibility::Element& element);
    // The element's own box with a positive width and height.
    static std::optional<platform_accessibility::ElementBox> elementFrame(platform_accessibility::Element& element);

    // Runs `job` on the watcher's thread after `delay`.
    using Later = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;
    // `tree` nothing: the focus is never known. Without `screenPositions` (a desktop whose
    // applications do not know where their windows are, as on Wayland) no frame is reported. A
    // later job that runs after the watcher has gone does nothing.
    TextFocusWatcher(platform_accessibility::Tree* tree, Later later, bool screenPositions = true);
    ~TextFocusWatcher();
    TextFocusWatcher(const TextFocusWatcher&) = delete;
    TextFocusWatcher& operator=(const TextFocusWatcher&) = delete;

    // Hears each change of the focus while the watcher runs.
    std::function<void(const Focus&)> onChange;

    // Starts following the focus (nothing while it runs): the element focused now is looked for
    // in the active windows, and reported when it differs from `current`.
    void start();
    // Stops following; `current` becomes no focus without onChange being told.
    void stop();
    const Focus& current() const { return current_; }

private:
    void heard(const platform_accessibility::FocusNotice& notice);
    void scheduleRefresh();
    void refresh();
    std::shared_ptr<platform_accessibility::Element> focusedNow();

    platform_accessibility::Tree* tree_;
    Later later_;
    bool screenPositions_;
    bool running_ = false;
    bool refreshQueued_ = false;
    // Each start begins a new run: a refresh queued by an earlier run does nothing.
    std::uint64_t run_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<platform_accessibility::Element> focused_;
    Focus current_;
};

}  // namespace qm::host
