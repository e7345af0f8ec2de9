// The cover a device with control can put over this computer's screens: one frameless,
// stays-on-top window per screen that bypasses the window manager and lets input through. Its
// windows are made (and numbered) without being mapped; only once every display capture leaves
// them out (refresh with the same numbers) are they mapped, black, with "This Mac is being used
// remotely with Quillmere". An X screen without a compositor has no invisible mapped window, so
// "invisible" here means not yet mapped. The numbers go into the exclusion every display capture
// reads. Main (GUI) thread only; needs a Qt GUI application.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

namespace qm::platform_capture {
class WindowExclusion;
}

namespace qm::host::privacy {

class ScreenCover {
public:
    using Windows = std::set<std::uint32_t>;

    explicit ScreenCover(std::shared_ptr<platform_capture::WindowExclusion> exclusion);
    ~ScreenCover();
    ScreenCover(const ScreenCover&) = delete;
    ScreenCover& operator=(const ScreenCover&) = delete;

    // Makes one unmapped cover window per screen and gives their numbers; nothing when the
    // cover is up already, or when there is no screen or a window has no number (then nothing
    // is left up).
    std::optional<Windows> show();
    // The current cover windows' numbers; empty while the cover is down.
    Windows windowNumbers() const;
    // Maps the cover windows, black with their text, if they are still exactly `expected`.
    void refresh(const Windows& expected);
    // Takes the cover down.
    void hide();
    // Whether the cover windows are mapped and black.
    bool revealed() const;

    static constexpr const char* message = "This Mac is being used remotely with Quillmere";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::host::privacy
