// Sessions through the host driver with its services installed, on a screen of its own (Xvfb
// with openbox), seen from the scripted phone: the opening messages, the application in front,
// bad records, and the user's changes to a device (permissions, console, removal, ending).
#include "tests/host/server/sessions/host_e2e_fixture.h"

namespace qm::test {
namespace {

class ServicesEndToEnd : public HostEndToEnd {
protected:
    // Every kind the phone receives up to and including `last`.
    static std::vector<std::string> kindsUntil(Phone& phone, const std::string& last,
                                               std::vector<json>* messages = nullptr) {
        std::vector<std::string> kinds;
        while (auto report = phone.await("received")) {
            kinds.push_back(report->value("kind", ""));
            if (messages) messages->push_back((*report)["message"]);
            if (kinds.back() == last) break;
        }
        return kinds;
    }
    static bool contains(const std::vector<std::string>& kinds, const std::string& kind) {
        return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    }
    // Whether `wanted` appears in `kinds` in this order (other kinds may come between).
    static bool inOrder(const std::vector<std::string>& kinds, const std::vector<std::string>& wanted) {
        auto at = kinds.begin();
        for (const auto& kind : wanted) {
            at = std::find(at, kinds.end(), kind);
            if (at == kinds.end()) return false;
            ++at;
        }
        return true;
    }
    static void ping(Phone& phone, int value) {
        phone.command({{"op", "send"}, {"message", {{"ping", {{"_0", value}}}}}});
    }
    // Everything received before the pong of a ping sent now.
    static std::vector<std::string> kindsBeforePong(Phone& phone, int value) {
        ping(phone, value);
        auto kinds = kindsUntil(phone, "pong");
        if (!kinds.empty()) kinds.pop_back();
        return kinds;
    }
};

TEST_F(ServicesEndToEnd, APairedPhoneOnADisplayGetsItsSession) {
    HostDisplay display;
    if (!display.unavailable.empty()) GTEST_SKIP() << display.unavailable;
    net->display = display.name;
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(phone.await("received", "welcome")) << phone.transcript();
    phone.command({{"op", "send"}, {"message", {{"ping", {{"_0", 7}}}}}});
    const auto pong = phone.await("received", "pong");
    ASSERT_TRUE(pong) << phone.transcript();
    EXPECT_EQ((*pong)["message"]["pong"]["_0"], 7);
}

// The gestures a phone offers follow the desktop's touchpad setting (GNOME's, here in the keyfile
// GSettings writes without dconf): turned off, the phone hears within a tick that there are none;
// left as it is, it hears nothing more; turned on again, it hears the usual ones.
TEST_F(ServicesEndToEnd, TheTouchpadSettingDecidesTheGesturesThePhoneOffers) {
    QM_REQUIRE_PROGRAM("gsettings");
    const std::string schema = "org.gnome.desktop.peripherals.touchpad";
    if (run({"gsettings", "list-keys", schema}).exit_status != 0) GTEST_SKIP() << "GNOME's touchpad settings are not installed";
    net->extraEnvironment.push_back("GSETTINGS_BACKEND=keyfile");
    const auto setTouchpad = [&](const std::string& value) {
        const auto set = run({"env", "GSETTINGS_BACKEND=keyfile", "HOME=" + net->home.path(),
                              "XDG_CONFIG_HOME=" + net->home.path() + "/.config", "gsettings", "set", schema, "send-events",
                              value});
        ASSERT_EQ(set.exit_status, 0) << set.output;
    };
    auto driver = startDriver();
    Phone phone(net->lan);
    ASSERT_FALSE(pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket").empty());
    const auto gestures = [](const json& report) { return report["message"]["trackpadGestures"]["_0"]; };
    const auto opening = phone.await("received", "trackpadGestures");
    ASSERT_TRUE(opening) << phone.transcript();
    EXPECT_EQ(gestures(*opening)["threeFingerVertical"], true) << opening->dump();
    const json usual = gestures(*opening);

    // The next gestures the phone hears that differ from `before`, the clock moving a second at a time.
    const auto changedFrom = [&](const json& before) -> std::optional<json> {
        for (int tick = 0; tick < 20; ++tick) {
            driver->writeLine("advance 1");
            EXPECT_TRUE(driver->waitForText("driver: advanced"));
            while (auto heard = phone.await("received", "trackpadGestures", 300ms))
                if (gestures(*heard) != before) return gestures(*heard);
        }
        return std::nullopt;
    };
    setTouchpad("disabled");
    const auto off = changedFrom(usual);
    ASSERT_TRUE(off) << phone.transcript() << driver->transcriptText();
    for (const char* flag : {"threeFingerVertical", "fourFingerVertical", "pinchForLaunchpad", "spreadForShowDesktop"})
        EXPECT_EQ((*off)[flag], false) << off->dump();

    // Nothing changes: nothing is sent (whatever came before the pong is in the transcript).
    const auto told = [&] {
        const auto text = phone.transcript();
        std::size_t n = 0;
        for (auto at = text.find("\"kind\":\"trackpadGestures\""); at != std::string::npos;
             at = text.find("\"kind\":\"trackpadGestures\"", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(phone.roundTrip(1)) << phone.transcript();
    const auto before = told();
    for (int tick = 0; tick < 3; ++tick) {
        driver->writeLine("advance 1");
        ASSERT_TRUE(driver->waitForText("driver: advanced"));
    }
    ASSERT_TRUE(phone.roundTrip(2)) << phone.transcript();
    EXPECT_EQ(told(), before) << phone.transcript();

    setTouchpad("enabled");
    EXPECT_EQ(changedFrom(*off), usual) << phone.transcript();
}

TEST_F(ServicesEndToEnd, AScreenPhoneGetsTheOpeningInOrderAndTheApplicationInFront) {
    QM_REQUIRE_PROGRAM("xterm");
    HostDisplay display;
    if (!display.unavailable.empty()) GTEST_SKIP() << display.unavailable;
    net->display = display.name;
    auto driver = startDriver();

    Phone viewer(net->lan);
    pair(*driver, viewer, makeSeed(seeds, "viewer", 3), "Viewer", "screen");
    std::vector<json> messages;
    const auto kinds = kindsUntil(viewer, "trackpadGestures", &messages);
    EXPECT_TRUE(inOrder(kinds, {"captureStatus", "welcome", "captureStatus", "devicePermissions", "privateNetworkRevoked",
                                "reachability", "hostFeatures", "sessionMeshCandidates", "trackpadGestures"}))
        << viewer.transcript();
    EXPECT_EQ(messages.front()["captureStatus"]["_0"], "preparing") << viewer.transcript();
    for (const auto& message : messages) {
        if (message.contains("devicePermissions")) {
            const auto& flags = message["devicePermissions"]["_0"];
            EXPECT_EQ(flags["screen"], true);
            EXPECT_EQ(flags["console"], false);
            EXPECT_EQ(flags["control"], false);
        }
    }
    EXPECT_TRUE(driver->waitForText("session started with Viewer")) << driver->transcriptText();
    const auto entries = activity(*driver);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), "Viewer: Connected on local network");

    driver->writeLine("open-pairing");
    ASSERT_TRUE(driver->waitForText("driver: pairing open")) << driver->transcriptText();
    Phone blind(net->lan);
    pair(*driver, blind, makeSeed(seeds, "blind", 4), "Blind", "none");
    const auto blindKinds = kindsUntil(blind, "trackpadGestures");
    EXPECT_TRUE(inOrder(blindKinds, {"welcome", "devicePermissions", "privateNetworkRevoked", "hostFeatures",
                                     "sessionMeshCandidates", "trackpadGestures"}))
        << blind.transcript();
    for (const char* never : {"captureStatus", "macLocked", "frontApp", "prompts"}) {
        EXPECT_FALSE(contains(blindKinds, never)) << never;
    }

    // A terminal opens on the screen and the window manager brings it to the front.
    ChildProcess terminal({"env", "HOME=" + display.dir.path(), "DISPLAY=" + display.name, "xterm", "-title", "Front"}, display.dir.file("xterm.log"));
    ASSERT_TRUE(terminal.started());
    if (find_program("xdotool")) {
        for (int i = 0; i < 50; ++i) {
            if (display.run("xdotool search --sync --class xterm windowactivate").exit_status == 0) break;
            std::this_thread::sleep_for(100ms);
        }
    }
    const auto front = viewer.await("received", "frontApp");
    ASSERT_TRUE(front) << viewer.transcript();
    const auto& app = (*front)["message"]["frontApp"];
    EXPECT_FALSE(app.value("name", "").empty()) << app;
    if (std::filesystem::exists("/usr/share/applications/debian-xterm.desktop")) {
        EXPECT_EQ(app.value("bundleID", ""), "debian-xterm") << app;
    }
    // Without the screen permission nothing is told; the viewer heard nothing it may not see.
    EXPECT_FALSE(contains(kindsBeforePong(blind, 9), "frontApp")) << blind.transcript();
    for (const char* never : {"prompts", "textFocus"}) EXPECT_FALSE(contains(kindsBeforePong(viewer, 10), never)) << never;
}

TEST_F(ServicesEndToEnd, BadRecordsGetNoAnswerAndEndNothing) {
    auto driver = startDriver();
    Phone phone(net->lan);
    pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket", "none");
    kindsUntil(phone, "trackpadGestures");
    // Damaged JSON, a kind that does not exist, and one only the host sends.
    phone.command({{"op", "sendText"}, {"text", "{\"ping\":{\"_0\":"}});
    phone.command({{"op", "sendText"}, {"text", "{\"noSuchKind\":{}}"}});
    json welcome = {{"protocolVersion", 1}, {"macName", "Fake"}, {"displays", json::array()}};
    phone.command({{"op", "send"}, {"message", {{"welcome", welcome}}}});
    const auto before = kindsBeforePong(phone, 11);
    EXPECT_TRUE(before.empty()) << phone.transcript();
    driver->writeLine("status");
    EXPECT_TRUE(driver->waitForText("driver: status"));
    EXPECT_EQ(driver->transcriptText().find("Pocket closed the connection"), std::string::npos);
    EXPECT_EQ(driver->transcriptText().find("Pocket disconnected"), std::string::npos);
}

TEST_F(ServicesEndToEnd, TheUserChangesADevicesPermissionsAndConsoleAndRemovesIt) {
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket", "screen,console");
    kindsUntil(phone, "trackpadGestures");
    driver->writeLine("permissions " + id);
    EXPECT_TRUE(driver->waitForText("driver: permissions " + id + " screen,console")) << driver->transcriptText();

    // Console off for the whole computer: the phone keeps its session and is told console false.
    driver->writeLine("set allowConsole false");
    std::vector<json> messages;
    kindsUntil(phone, "devicePermissions", &messages);
    EXPECT_EQ(messages.back()["devicePermissions"]["_0"]["console"], false) << phone.transcript();
    driver->writeLine("set allowConsole true");
    messages.clear();
    kindsUntil(phone, "devicePermissions", &messages);
    EXPECT_EQ(messages.back()["devicePermissions"]["_0"]["console"], true) << phone.transcript();

    // Private network given and taken: new flags, then privateNetworkRevoked; the session stays.
    driver->writeLine("permit " + id + " screen,console,privateNetwork");
    EXPECT_TRUE(driver->waitForText("driver: permitted " + id)) << driver->transcriptText();
    messages.clear();
    kindsUntil(phone, "devicePermissions", &messages);
    EXPECT_EQ(messages.back()["devicePermissions"]["_0"]["privateNetwork"], true);
    driver->writeLine("permit " + id + " screen,console");
    messages.clear();
    const auto revoked = kindsUntil(phone, "privateNetworkRevoked", &messages);
    EXPECT_TRUE(inOrder(revoked, {"devicePermissions", "privateNetworkRevoked"})) << phone.transcript();
    EXPECT_FALSE(contains(kindsBeforePong(phone, 12), "goodbye"));

    // The screen taken away: new flags, goodbye, and the channel ends.
    driver->writeLine("permit " + id + " console");
    const auto ended = phone.kindsUntilEnd();
    ASSERT_TRUE(ended) << phone.transcript();
    EXPECT_TRUE(inOrder(*ended, {"devicePermissions", "goodbye"})) << phone.transcript();
    EXPECT_EQ(ended->back(), "goodbye");

    // Back again, then removed by hand: the session ends and the activity says so; the phone is
    // a stranger when it comes back.
    Phone again(net->lan);
    again.connect(hostAddress, "Pocket", makeSeed(seeds, "pocket", 7));
    kindsUntil(again, "trackpadGestures");
    driver->writeLine("remove " + id);
    EXPECT_TRUE(driver->waitForText("driver: removed " + id)) << driver->transcriptText();
    const auto removed = again.kindsUntilEnd();
    ASSERT_TRUE(removed) << again.transcript();
    EXPECT_EQ(removed->back(), "goodbye");
    const auto entries = activity(*driver);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), "Pocket: Removed");
    Phone stranger(net->lan);
    stranger.connect(hostAddress, "Pocket", makeSeed(seeds, "pocket", 7));
    EXPECT_TRUE(stranger.await("received", "notPaired")) << stranger.transcript();
}

TEST_F(ServicesEndToEnd, TheOwnerEndsOneSessionAndTheSessionsFromAway) {
    auto driver = startDriver();
    Phone home(net->lan);
    const auto homeId = pair(*driver, home, makeSeed(seeds, "home", 5), "Home", "none");
    kindsUntil(home, "trackpadGestures");
    driver->writeLine("end-session " + homeId);
    EXPECT_TRUE(driver->waitForText("driver: ended " + homeId)) << driver->transcriptText();
    const auto ended = home.kindsUntilEnd();
    ASSERT_TRUE(ended) << home.transcript();
    EXPECT_EQ(ended->back(), "sessionEndedByOwner");

    // The same phone at home and one more from away; turning remote access off ends only the
    // one from away.
    Phone near(net->lan);
    near.connect(hostAddress, "Home", makeSeed(seeds, "home", 5));
    kindsUntil(near, "trackpadGestures");
    driver->writeLine("open-pairing");
    ASSERT_TRUE(driver->waitForText("driver: pairing open")) << driver->transcriptText();
    Phone far(net->lan);
    pair(*driver, far, makeSeed(seeds, "far", 6), "Far", "none");
    far.command({{"op", "close"}});
    Phone away(net->wan);
    away.connect("203.0.113.1", "Far", makeSeed(seeds, "far", 6));
    kindsUntil(away, "trackpadGestures");
    driver->writeLine("end-remote");
    EXPECT_TRUE(driver->waitForText("driver: ended remote sessions"));
    const auto cut = away.kindsUntilEnd();
    ASSERT_TRUE(cut) << away.transcript();
    EXPECT_EQ(cut->back(), "goodbye");
    EXPECT_FALSE(contains(kindsBeforePong(near, 13), "goodbye")) << near.transcript();
}

TEST_F(ServicesEndToEnd, TheOwnersPhoneGetsTheDeviceListAndLosesItsRightWhenLimited) {
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pair(*driver, phone, makeSeed(seeds, "mine", 8), "Mine", "full own");
    // The owner's own phone founds the list with this computer: it gets the list and its key.
    const auto opening = kindsUntil(phone, "trackpadGestures");
    EXPECT_TRUE(inOrder(opening, {"hostFeatures", "deviceList", "sessionMeshCandidates"})) << phone.transcript();
    EXPECT_TRUE(contains(opening, "deviceListKey")) << phone.transcript();

    // Limited here (no files): it may no longer add devices, and the changed list goes out.
    driver->writeLine("permit " + id + " screen,audio,control,clipboard");
    EXPECT_TRUE(driver->waitForText("driver: permitted " + id)) << driver->transcriptText();
    const auto after = kindsBeforePong(phone, 14);
    EXPECT_TRUE(inOrder(after, {"devicePermissions", "deviceList"})) << phone.transcript();
    EXPECT_FALSE(contains(after, "goodbye"));
    const auto entries = activity(*driver);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0], "Mine: Can no longer add devices: its access here is limited");
    EXPECT_EQ(entries[1], "Mine: Permissions updated");
}

}  // namespace
}  // namespace qm::test
