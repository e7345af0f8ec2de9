// The window list as a compositor's events tell it, without the Wayland objects that carry them:
// wlroots' foreign toplevels (a title, an application id and a state array per window, each
// batch ended by "done") and KWin's Plasma window management (a title, an application id, state
// flags, a frame and a process per window, and the stacking order as uuids joined by ';'). Both
// event listeners of WaylandWindows feed one of these; what it reads keeps to its bounds.
//
// Not thread-safe: the connection's thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop_session/wayland_windows.h"

namespace qm::platform_desktop_session {

class WindowList {
public:
    // A new window, told by the compositor; its number (ours, from 1).
    std::uint32_t add(std::string uuid = {});
    // The window is gone. False when it was never known.
    bool remove(std::uint32_t number);

    void title(std::uint32_t number, const char* text);
    void appId(std::uint32_t number, const char* text);
    // wlroots' state: an array of 32-bit values (`bytes` long, any alignment).
    void toplevelState(std::uint32_t number, const void* states, std::size_t bytes);
    // KWin's state flags.
    void plasmaState(std::uint32_t number, std::uint32_t flags);
    void frame(std::uint32_t number, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
    void pid(std::uint32_t number, std::uint32_t pid);
    // The window's facts are complete ("done", KWin's "initial state"): it is listed from now on.
    void shown(std::uint32_t number);
    // Whether the window is listed.
    bool listed(std::uint32_t number) const;
    // KWin's stacking order, bottom to top: uuids joined by ';'.
    void stacking(const char* uuids);

    // The listed windows, front to back: by the stacking order where `byStacking` and one was
    // told, else the most recently focused first.
    std::vector<WaylandWindow> frontToBack(bool byStacking) const;
    std::size_t size() const { return windows_.size(); }

    // No more than this many windows' uuids are kept of a stacking order.
    static constexpr std::size_t stackingLimit = 4096;

private:
    struct Told {
        WaylandWindow window;
        bool listed = false;
        std::uint64_t focused = 0;  // when it last got the focus, by the list's count
    };
    Told* find(std::uint32_t number);
    const Told* find(std::uint32_t number) const;
    void focus(Told& told, bool active);

    std::vector<Told> windows_;
    std::vector<std::string> stacking_;
    std::uint32_t nextNumber_ = 1;
    std::uint64_t focusCount_ = 0;
};

}  // namespace qm::platform_desktop_session
