// Which displays and windows are offered, and under which names, over a fake screen.
#include <gtest/gtest.h>

#include "host/sharing/video/shareable_sources.h"

namespace qm::host::video {
namespace {

using platform_display::AppWindow;
using platform_display::FakeDisplays;
using platform_display::Monitor;

// The defaults describe an ordinary window, so a row in a test names only what sets it apart. The
// title comes from the number: window(100, 121, 81) is titled "w100", which the expected
// WindowInfo relies on.
AppWindow window(std::uint32_t number, int w, int h, std::string owner = "Editor", int layer = 0, bool onScreen = true) {
    AppWindow a;
    a.number = number;
    a.owner = std::move(owner);
    a.title = "w" + std::to_string(number);
    a.layer = layer;
    a.onScreen = onScreen;
    a.frame = {10, 10, w, h};
    return a;
}

TEST(ShareableSources, DisplayNamesFollowTheirPositions) {
    FakeDisplays screen;
    // Neither the ids 11 and 12 nor the connector names show up in the expected names; the number
    // is the place in this list, counted from 1.
    screen.monitorList = {Monitor{11, "HDMI-1", false, true, {0, 0, 2560, 1440}},
                          Monitor{12, "DP-1", false, false, {2560, 0, 1920, 1080}}};
    auto list = availableSources(&screen, true, {}, 11);
    ASSERT_EQ(list.displays.size(), 2u);
    EXPECT_EQ(list.displays[0], (wire::DisplayInfo{11, "Display 1", 2560, 1440, false}));
    EXPECT_EQ(list.displays[1], (wire::DisplayInfo{12, "Display 2", 1920, 1080, false}));

    // A built-in display gets a name of its own but still uses up its position, so the monitor
    // after it stays "Display 2" and does not become "Display 1".
    screen.monitorList = {Monitor{5, "eDP-1", true, true, {0, 0, 1512, 982}},
                          Monitor{6, "HDMI-1", false, false, {1512, 0, 1920, 1080}}};
    list = availableSources(&screen, true, {}, 5);
    EXPECT_EQ(list.displays[0].name, "Built-in display");
    EXPECT_EQ(list.displays[1].name, "Display 2");
}

TEST(ShareableSources, OnlyOrdinaryWindowsOfAUsableSizeAreOffered) {
    FakeDisplays screen;
    screen.monitorList = {Monitor{1, "Virtual-1", false, true, {0, 0, 1920, 1080}}};
    // Each refused row breaks one rule and is acceptable otherwise, so a rule that stops working
    // shows up as one extra window. Both size limits are exclusive: 121 by 81 is offered, while a
    // width of 120 or a height of 80 is not.
    screen.windowList = {
        window(100, 121, 81),                    // the smallest listed
        window(101, 120, 400),                   // too narrow
        window(102, 400, 80),                    // too low
        window(103, 400, 300, "Editor", 3),      // above the others
        window(104, 400, 300, ""),               // no application name
        window(105, 400, 300, "Editor", 0, false),  // not on screen
        window(106, 400, 300),                   // left out by number
        window(107, 640, 480),
    };
    // Index 7 is window 107. An empty title does not keep a window out, unlike the empty owner of
    // window 104.
    screen.windowList[7].title.clear();
    auto list = availableSources(&screen, true, {106}, 1);
    ASSERT_EQ(list.windows.size(), 2u);
    EXPECT_EQ(list.windows[0], (wire::WindowInfo{100, "Editor", "w100", 121, 81}));
    EXPECT_EQ(list.windows[1], (wire::WindowInfo{107, "Editor", "", 640, 480}));
}

TEST(ShareableSources, FallbackWithoutPermissionOrScreen) {
    FakeDisplays screen;
    screen.monitorList = {Monitor{1, "Virtual-1", false, true, {0, 0, 1920, 1080}}};
    screen.windowList = {window(100, 400, 300)};
    // The id is the last argument of the calls below. The size differs from the 1920 by 1080
    // monitor of the fake screen, so an entry taken from that list would not compare equal.
    const wire::DisplayInfo main{9, "Main display", 1440, 900, false};
    // Each call lacks one thing: the first has a screen but no permission, the second permission
    // but no screen. Window 100 would pass the size and owner rules, so its absence comes from the
    // fallback.
    for (auto list : {availableSources(&screen, false, {}, 9), availableSources(nullptr, true, {}, 9)}) {
        ASSERT_EQ(list.displays.size(), 1u);
        EXPECT_EQ(list.displays[0], main);
        EXPECT_TRUE(list.windows.empty());
    }
    FakeDisplays empty;
    // A screen that is present and permitted but lists no monitor leads to the same single entry.
    EXPECT_EQ(availableSources(&empty, true, {}, 9).displays, std::vector<wire::DisplayInfo>{main});
}

}  // namespace
}  // namespace qm::host::video
