// How dark the tray's panel is: from its pixels, from sway's bar, from the desktop's name; and
// the colours and answers of sway it is read from, a real sway's among them.
#include "platform/desktop_settings/panel_shade.h"

#include "tests/support/sway_session.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm::platform_desktop_settings {
namespace {

constexpr Rgb black{0, 0, 0}, white{255, 255, 255}, lightGrey{0xe0, 0xe0, 0xe0}, darkGrey{0x30, 0x30, 0x30};

TEST(PanelShade, ThePanelsPixelsThenSwaysBarThenTheDesktopsName) {
    struct Case {
        const char* what;
        PanelFacts facts;
        PanelShade shade;
    };
    const Case cases[] = {
        {"GNOME Shell's top bar", {"ubuntu:GNOME", {}, {}}, PanelShade::dark},
        {"GNOME Classic's light bar", {"GNOME-Classic:GNOME", {}, {}}, PanelShade::unknown},
        {"swaybar's default", {"sway", {}, {}}, PanelShade::dark},
        {"a light bar sway was told of", {"sway", {}, lightGrey}, PanelShade::light},
        {"a dark bar of sway's", {"sway", {}, darkGrey}, PanelShade::dark},
        {"a light X11 panel beside the icon", {"XFCE", lightGrey, {}}, PanelShade::light},
        {"the pixels over the desktop's name", {"GNOME", lightGrey, {}}, PanelShade::light},
        {"nothing tells", {"KDE", {}, {}}, PanelShade::unknown},
        {"no desktop named", {"", {}, {}}, PanelShade::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(trayPanelShade(c.facts), c.shade) << c.what;
}

TEST(PanelShade, ThePanelsColourIsTheMedianOfItsPixels) {
    EXPECT_FALSE(panelColourFrom({}));
    // A neighbour's dark icon and the symbol's own edge among the light panel's pixels.
    EXPECT_EQ(panelColourFrom({lightGrey, black, lightGrey, darkGrey, lightGrey}), lightGrey);
    EXPECT_EQ(shadeOf(*panelColourFrom({black, black, white})), PanelShade::dark);
    EXPECT_EQ(shadeOf(Rgb{0x80, 0x80, 0x80}), PanelShade::light);
    EXPECT_EQ(shadeOf(Rgb{0x7e, 0x7e, 0x7e}), PanelShade::dark);
}

TEST(PanelShade, SwaysColoursAndBarAnswers) {
    EXPECT_EQ(colourFromText("#000000"), black);
    EXPECT_EQ(colourFromText("#e0E0e0ff"), lightGrey);
    for (const char* bad : {"", "#", "000000", "#00000", "#0000000", "#gg0000", "#00000000ff", "black"})
        EXPECT_FALSE(colourFromText(bad)) << bad;
    EXPECT_EQ(swayBarBackground(R"({"id":"bar-0","colors":{"background":"#000000ff","statusline":"#ffffffff"}})"), black);
    for (const char* bad : {"", "[]", "{}", R"({"colors":[]})", R"({"colors":{"background":3}})",
                            R"({"colors":{"background":"#zz"}})", "{\"colors\":"})
        EXPECT_FALSE(swayBarBackground(bad)) << bad;
}

// A real sway, asked through its IPC: its default bar is black, one given a colour has it.
TEST(PanelShade, ARunningSwayTellsItsBarsBackground) {
    test::SwaySession::Options options;
    options.config = {"bar {", "  id light", "  swaybar_command true", "  colors {", "    background #f0f0f0", "  }",
                      "}"};
    test::SwaySession sway(options);
    if (!sway.unavailable().empty()) GTEST_SKIP() << sway.unavailable();
    std::string socket;
    for (const auto& setting : sway.environment())
        if (setting.rfind("SWAYSOCK=", 0) == 0) socket = setting.substr(9);
    ASSERT_FALSE(socket.empty());
    ::setenv("SWAYSOCK", socket.c_str(), 1);
    EXPECT_EQ(runningSwayBarBackground(), (Rgb{0xf0, 0xf0, 0xf0}));
    ::setenv("SWAYSOCK", "/nonexistent/sway-ipc.sock", 1);
    EXPECT_FALSE(runningSwayBarBackground());
    ::unsetenv("SWAYSOCK");
    EXPECT_FALSE(runningSwayBarBackground());
}

}  // namespace
}  // namespace qm::platform_desktop_settings
