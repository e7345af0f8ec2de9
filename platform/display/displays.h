// What the screen holds: the monitors that can be shown and the ordinary application windows,
// read from the X server (RandR monitors, EWMH client list) or from a fake for tests. Plain
// values; a DisplaySystem is used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform_display {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
    std::uint32_t id = 0;     // the output's XID, or the monitor's name atom when it has no output
    std::string name;         // the monitor's (RandR) name
    bool builtIn = false;     // a laptop panel
    bool primary = false;
    Rect bounds;              // in root-window pixels (points are pixels here)
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct AppWindow {
    std::uint32_t number = 0;  // the client window's XID
    std::string title;
    std::string owner;         // the application's name; empty when unknown
    int layer = 0;             // 0 for normal windows; anything else is not offered
    bool onScreen = false;     // mapped and viewable
    Rect frame;                // the client area in root coordinates
    std::int64_t pid = 0;      // 0 when unknown
    friend bool operator==(const AppWindow&, const AppWindow&) = default;
};

class DisplaySystem {
public:
    virtual ~DisplaySystem() = default;
    // Monitors in the server's order; empty when none can be read.
    virtual std::vector<Monitor> monitors() = 0;
    // The primary monitor's id, else the first monitor's; nothing without monitors.
    virtual std::optional<std::uint32_t> mainDisplay() = 0;
    // Application windows, front to back.
    virtual std::vector<AppWindow> windows() = 0;
};

// The X server named by `display` (empty: $DISPLAY); nothing when it cannot be opened.
std::unique_ptr<DisplaySystem> openX11Displays(const std::string& display = "");

// A fixed screen for tests.
class FakeDisplays final : public DisplaySystem {
public:
    std::vector<Monitor> monitorList;
    std::vector<AppWindow> windowList;

    std::vector<Monitor> monitors() override { return monitorList; }
    std::optional<std::uint32_t> mainDisplay() override;
    std::vector<AppWindow> windows() override { return windowList; }
};

}  // namespace qm::platform_display
