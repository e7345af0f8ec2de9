/*
 * Checks the functions that turn plain facts into the popover's header, its away-from-home
 * summary, its device count, and its sizes and short texts. Tables give the facts and the exact
 * result, with no window or event loop involved. The header builds on the away summary: once
 * sharing is ready and nothing more pressing is going on, its title, colour and help text become
 * those of the status line.
 */
#include "host/shell/popover/popover_model.h"
#include "host/wording/linux_words.h"
#include "kit/reach/hole_punching.h"

#include <gtest/gtest.h>

namespace qm::host::popover {
namespace {

using Status = RemoteAccess::Status;
using Case = Status::Case;

// The third member is the summary's help text, which statusHelp hands on while the away state is
// what the header shows.
const AwaySummary orangeAway{"Away from home may not work", StateColor::orange, "No router answered."};
const AwaySummary plainAway{"This network only", StateColor::secondary, std::nullopt};

// The rows run from the strongest fact to the weakest: paused, a pairing request, connected
// devices, then the start status. In the first three rows the weaker facts stay set, so they prove
// which fact wins and not just that each text exists.
TEST(PopoverHeader, StatusTextColourAndAttention) {
    struct Row {
        const char* what;
        HeaderFacts facts;
        std::string text;
        StateColor color;
        bool attention;
    };
    // When ready, the port is cut from the status and the away title follows with a small first
    // letter: "This network only" becomes "this network only". Other start texts pass through
    // unchanged. Attention is expected only where the orange away title is visible, so a failed
    // start with the same orange summary gives false.
    const Row rows[] = {
        {"paused beats everything", {"Ready on port 47020", true, 1, 2, true, orangeAway}, "Sharing paused",
         StateColor::dimmed, false},
        {"a request", {"Ready on port 47020", false, 1, 2, true, orangeAway}, "A device wants to pair",
         StateColor::orange, false},
        {"two devices", {"Ready on port 47020", false, 0, 2, true, orangeAway}, "2 devices connected",
         StateColor::green, false},
        {"one device", {"Ready on port 47020", false, 0, 1, true, orangeAway}, "1 device connected", StateColor::green,
         false},
        {"ready, away orange", {"Ready on port 47020", false, 0, 0, false, orangeAway},
         "Ready \u00b7 away from home may not work", StateColor::orange, true},
        {"ready, away fine", {"Ready on port 47020", false, 0, 0, false, plainAway}, "Ready \u00b7 this network only",
         StateColor::dimmed, false},
        {"failed start", {"Couldn't start: port in use", false, 0, 0, false, orangeAway},
         "Couldn't start: port in use", StateColor::red, false},
        {"starting", {"Starting\u2026", false, 0, 0, false, orangeAway}, "Starting\u2026", StateColor::dimmed, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(statusText(row.facts), row.text);
        EXPECT_EQ(statusColor(row.facts), row.color);
        EXPECT_EQ(awayNeedsAttention(row.facts), row.attention);
    }
    // This summary is orange but has no help text of its own, so the help falls back to naming the
    // settings.
    HeaderFacts button{"Ready on port 47020", false, 0, 0, false, {"Away from home may not work", StateColor::orange, {}}};
    EXPECT_EQ(statusHelp(button), "Open Remote Access settings");
    // A connected device takes over the status line, so the away state is no longer shown and its
    // help must go as well.
    button.connectedDevices = 1;
    EXPECT_EQ(statusHelp(button), "");
    // A summary with its own reason shows that reason instead of the fallback. The status is
    // "Ready" without a port, which must count as ready too.
    EXPECT_EQ(statusHelp(HeaderFacts{"Ready", false, 0, 0, false, orangeAway}), "No router answered.");
}

// The NAT kind matters only for localOnly with the note board on: it then decides between
// "available to test" and "may not work". Reachable, off and checking are settled by the status
// alone.
TEST(PopoverAwaySummary, FollowsTheRemoteAccessStatusAndTheOutlook) {
    // Taken from the library's constants, so the table checks which of the two texts is chosen and
    // does not repeat their wording.
    const std::string explanation(reach::HolePunching::explanation);
    const std::string blocked(reach::HolePunching::blockedReason);
    struct Row {
        Status status;
        bool noteBoard;
        std::optional<std::string> nat;
        AwaySummary summary;
    };
    // The kinds are matched exactly: "Symmetric" with a capital is unknown, and an unknown kind
    // gives the router's own reason, not the blocked text. A missing kind, or no note board even
    // with an "open" NAT, ends the same way. For a reachable host the help text is the address
    // itself.
    const Row rows[] = {
        {{Case::reachable, "203.0.113.7:47020"}, false, {}, {"Away access available to test", StateColor::secondary, "203.0.113.7:47020"}},
        {{Case::localOnly, "No router answered."}, true, "endpoint-independent", {"Away access available to test", StateColor::secondary, explanation}},
        {{Case::localOnly, "No router answered."}, true, "open", {"Away access available to test", StateColor::secondary, explanation}},
        {{Case::localOnly, "No router answered."}, true, "symmetric", {"Away from home may not work", StateColor::orange, blocked}},
        {{Case::localOnly, "No router answered."}, true, "address-dependent", {"Away from home may not work", StateColor::orange, blocked}},
        {{Case::localOnly, "No router answered."}, true, "Symmetric", {"Away from home may not work", StateColor::orange, "No router answered."}},
        {{Case::localOnly, "No router answered."}, false, "open", {"Away from home may not work", StateColor::orange, "No router answered."}},
        {{Case::localOnly, "No router answered."}, true, {}, {"Away from home may not work", StateColor::orange, "No router answered."}},
        {{Case::off, ""}, true, "open", {"This network only", StateColor::secondary, std::nullopt}},
        {{Case::checking, ""}, true, "open", {"Checking your router\u2026", StateColor::secondary, std::nullopt}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status.description() + " " + row.nat.value_or("-"));
        EXPECT_EQ(awaySummary(row.status, row.noteBoard, row.nat), row.summary);
    }
}

TEST(PopoverDevices, SummaryCountsEachDeviceOnce) {
    // The first flag tells computers from phones. A phone may carry the id of its trusted entry,
    // which is what lets the count recognise one device listed in two places.
    const auto computer = [](bool routed) { return MeshPeerFacts{true, routed, std::nullopt}; };
    const auto phone = [](std::optional<std::string> entry) { return MeshPeerFacts{false, true, std::move(entry)}; };
    struct Row {
        const char* what;
        DevicesFacts facts;
        std::optional<std::string> summary;
    };
    // The total is shown until somebody is online, then the online count replaces it. One routed
    // computer plus one connected phone gives "2 online", although three devices are known. Phone
    // "a" is both a network peer and a trusted entry, so with "b" the total is 2, not 3; being
    // routed does not make that phone online.
    const Row rows[] = {
        {"nothing at all", {}, std::nullopt},
        {"three trusted phones", {{}, true, {"a", "b", "c"}, 0}, "3"},
        {"a phone in the network counts once", {{phone("a")}, true, {"a", "b"}, 0}, "2"},
        {"one connected and one routed computer", {{computer(true), computer(false)}, true, {"a"}, 1}, "2 online"},
        {"a stopped network has nobody online", {{computer(true)}, false, {}, 0}, "1"},
        {"routed computers alone", {{computer(true), computer(true)}, true, {}, 0}, "2 online"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(devicesSummary(row.facts), row.summary);
    }
}

TEST(PopoverLayout, HeightLimitAndRowTexts) {
    // The content stays 180 short of the screen, held between 200 and 900: 1000 gives 820, while
    // 350 would give 170 and is raised to 200. Without a screen the result is 620, the same as for
    // a height of 800.
    EXPECT_EQ(maxContentHeight(1000), 820);
    EXPECT_EQ(maxContentHeight(350), 200);
    EXPECT_EQ(maxContentHeight(4000), 900);
    EXPECT_EQ(maxContentHeight(std::nullopt), 620);
    // The whole panel on an 800-point screen: a popup stops 20 short of the screen's height; a
    // window leaves its title bar room, and on Wayland a panel's too.
    EXPECT_EQ(panelHeightLimit(800, PanelFrame::popup), 780);
    EXPECT_EQ(panelHeightLimit(800, PanelFrame::window), 740);
    EXPECT_EQ(panelHeightLimit(800, PanelFrame::waylandWindow), 680);
    // A missing screen height counts as 800 here too, so the result equals the first popup case.
    EXPECT_EQ(panelHeightLimit(std::nullopt, PanelFrame::popup), 780);
    EXPECT_EQ(desktopAccessTitle(0), "Desktop Access\u2026");
    EXPECT_EQ(desktopAccessTitle(2), "Desktop Access (2)\u2026");
    EXPECT_EQ(dropLabel({"Pocket"}), "Send to " + wording::givenName("Pocket"));
    // A name is used only when there is exactly one possible receiver; with several or none the
    // label stays general.
    EXPECT_EQ(dropLabel({"Pocket", "Tablet"}), "Send to iPhone");
    EXPECT_EQ(dropLabel({}), "Send to iPhone");
    // Part seconds are cut off, not rounded: 299.6 becomes 299, shown as 4:59. Once the time has
    // run out the text stays at 0:00 instead of going negative.
    EXPECT_EQ(pairingCountdownText(299.6), "4:59");
    EXPECT_EQ(pairingCountdownText(61.9), "1:01");
    EXPECT_EQ(pairingCountdownText(0.4), "0:00");
    EXPECT_EQ(pairingCountdownText(-3), "0:00");
    EXPECT_EQ(pairingBannerHint("Lab Mac"),
              "On your iPhone or iPad, open Quillmere, tap +, and pick \u201c" + wording::givenName("Lab Mac") + "\u201d.");
    EXPECT_EQ(versionLine("1.2", "34"), "Version 1.2 \u00b7 Build 34");
    // Without a build number there is no line at all, rather than a line with half its content.
    EXPECT_EQ(versionLine("1.2", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qm::host::popover
