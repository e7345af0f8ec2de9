/*
 * Starts trayer on an X display and finds its strip in the window tree, then counts dark pixels in
 * a picture of that strip to decide when it may be used.
 */
#include "tests/support/x_tray.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace qm::test {

using namespace std::chrono_literals;

std::optional<ScreenArea> trayArea(const std::string& display) {
    // A line of the tree: 0x400003 "panel": ("panel" "trayer")  120x24+0+0  +904+0
    std::istringstream lines(shell("DISPLAY=" + display + " xwininfo -root -tree").output);
    const std::string names = "(\"panel\" \"trayer\")";
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(names);
        if (at == std::string::npos) continue;
        ScreenArea area;
        int relativeX = 0, relativeY = 0;
        // %d takes the sign along, so the sample line gives 120, 24, 0, 0, 904 and 0. The last
        // pair is the position on the screen.
        if (std::sscanf(line.c_str() + at + names.size(), " %dx%d%d%d %d%d", &area.w, &area.h, &relativeX, &relativeY, &area.x,
                        &area.y) == 6 && area.w > 0 && area.h > 0)
            return area;
    }
    return std::nullopt;
}

int darkPixelsIn(const std::string& display, const ScreenArea& area, const std::string& scratch) {
    shell("DISPLAY=" + display + " import -window root -crop " + std::to_string(area.w) + "x" + std::to_string(area.h) +
          "+" + std::to_string(area.x) + "+" + std::to_string(area.y) + " -colorspace gray txt:" + scratch);
    std::ifstream in(scratch);
    int dark = 0;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("gray(");
        if (at == std::string::npos) continue;
        // "gray(85.5%)" or "gray(218)", by the version of ImageMagick.
        std::size_t used = 0;
        const double value = std::stod(line.substr(at + 5), &used);
        const bool percent = line.size() > at + 5 + used && line[at + 5 + used] == '%';
        // Both forms become a share of white: 85.5% and 218 of 255 are each about 0.855, not dark.
        if ((percent ? value / 100 : value / 255) < 0.4) ++dark;
    }
    return dark;
}

std::optional<ScreenArea> startTray(const std::string& display, ChildProcess& tray, const std::string& log,
                                    const std::string& scratch) {
    // Each of the three attempts looks 100 times, 200 ms apart, so failing takes at least a
    // minute.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            tray.stop();
            // Waits about 5 s at most for the old strip to vanish, as trayArea could otherwise
            // report it as the new one.
            for (int i = 0; i < 50 && trayArea(display); ++i) std::this_thread::sleep_for(100ms);
        }
        tray = ChildProcess({"env", "DISPLAY=" + display, "trayer", "--edge", "top", "--align", "right", "--widthtype",
                             "pixel", "--width", "120", "--height", "24"},
                            log);
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(200ms);
            const auto strip = trayArea(display);
            // A strip counts only once it holds no dark pixel; until then the same tray is looked
            // at again.
            if (strip && darkPixelsIn(display, *strip, scratch) == 0) return strip;
        }
    }
    return std::nullopt;
}

}  // namespace qm::test
