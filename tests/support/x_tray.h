// A tray for tests on an X screen: trayer's panel at the top right, found in the window tree
// and waited for until its empty strip shows, and how many pixels of a part of the screen are
// dark (a tray icon drawn in the palette's text colour).
#pragma once

#include <optional>
#include <string>

#include "tests/support/test_env.h"

namespace qm::test {

struct ScreenArea {
    int x = 0, y = 0, w = 0, h = 0;
};

// Where trayer's panel is on `display` (":N"), once it is mapped.
std::optional<ScreenArea> trayArea(const std::string& display);
// Dark pixels of `area` in a screenshot of `display`, `scratch` the file it is read through.
int darkPixelsIn(const std::string& display, const ScreenArea& area, const std::string& scratch);
// Starts trayer 120 x 24 at the top right of `display` into `tray`, logging to `log`, and waits
// until its empty strip shows on the black root window (wherever trayer put it). A trayer that
// maps its strip while the window manager is still settling in may never paint it: after 20 s it
// is started again, three times at most. Nothing when it never came.
std::optional<ScreenArea> startTray(const std::string& display, ChildProcess& tray, const std::string& log,
                                    const std::string& scratch);

}  // namespace qm::test
