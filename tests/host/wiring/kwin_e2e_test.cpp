// The host serving the scripted phone from KDE Plasma's KWin with nobody at the computer: a
// headless KWin of the test's own that trusts the host driver as the host's desktop entry asks
// (X-KDE-Wayland-Interfaces), the driver in it. Nothing is asked of anyone: the host takes KWin's
// own interfaces and says so, a paired phone moves the pointer, clicks and types into a Wayland
// window and the clipboard crosses both ways while that window has the focus; after the host
// restarts, the same again. The picture's own test is the platform's (KWin's virtual backend
// delivers no buffers). One KWin for all of it.
#include "tests/host/server/server/host_e2e_fixture.h"
#include "tests/support/kwin_session.h"
#include "tests/support/wayland_session.h"

namespace qm::test {
namespace {

class KWinEndToEnd : public HostEndToEnd {
protected:
    static std::string nextStatus(Phone& phone, std::chrono::milliseconds limit = 20s) {
        auto status = phone.await("received", "captureStatus", limit);
        return status ? (*status)["message"]["captureStatus"]["_0"].get<std::string>() : "(none)";
    }
    static std::optional<json> nextKeyframe(Phone& phone, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto video = phone.await("video", "", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      until - std::chrono::steady_clock::now()));
            if (!video) return std::nullopt;
            if (video->value("keyframe", false)) return video;
        }
        return std::nullopt;
    }
    static void key(Phone& phone, const char* kind, int code, int modifiers = 0) {
        phone.send({{kind, {{"keyCode", code}, {"modifiers", modifiers}}}});
    }
    // The phone's Ctrl+letter (59 is the control key, modifier 2).
    static void control(Phone& phone, int code) {
        key(phone, "keyDown", 59, 2);
        key(phone, "keyDown", code, 2);
        key(phone, "keyUp", code, 2);
        key(phone, "keyUp", 59);
    }
    static std::optional<std::string> nextClipboard(Phone& phone, std::chrono::milliseconds limit) {
        auto report = phone.await("received", "clipboard", limit);
        if (!report) return std::nullopt;
        return (*report)["message"]["clipboard"]["_0"].get<std::string>();
    }
    // The phone's pointer, a click and typed text reach the window, which logs them.
    void controls(Phone& phone, ChildProcess& window, double x, double y, const std::string& text) {
        const auto at = std::to_string(int(x * 1280)) + " " + std::to_string(int(y * 800));
        // Again, nudged, until the window has seen it: a pointer that comes onto a window is
        // told as its arrival there, which the window does not log as a move.
        EXPECT_TRUE(within(10s, [&] {
            phone.send({{"pointerMove", {{"x", x + 0.01}, {"y", y}}}});
            phone.send({{"pointerMove", {{"x", x}, {"y", y}}}});
            return within(300ms, [&] { return window.log().find("MOTION " + at) != std::string::npos; });
        })) << window.log();
        phone.send({{"mouseDown", {{"_0", 0}}}});  // the left button
        phone.send({{"mouseUp", {{"_0", 0}}}});
        EXPECT_TRUE(within(10s, [&] { return window.log().find("CLICK button=1 " + at) != std::string::npos; }))
            << window.log();
        phone.send({{"typeText", {{"_0", text}}}});
        EXPECT_TRUE(within(10s, [&] { return WaylandSession::typedText(window.log()).find(text) != std::string::npos; }))
            << window.log();
    }
    TempDir seeds;
};

TEST_F(KWinEndToEnd, APhoneControlsAKWinDesktopWithNobodyThereAndAfterARestart) {
    KWinSession::Options options;
    options.trusted = {std::filesystem::canonical(driverPath)};
    KWinSession session(options);
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    auto window = session.startEventLog("#2050c0", "#20a040");
    ASSERT_TRUE(window) << "the event log window did not map";
    net->extraEnvironment = session.environment();
    auto driver = startDriver();
    EXPECT_NE(hostLog().find("desktop: Wayland (KWin: screen cast, fake input, clipboard control, window list)"),
              std::string::npos)
        << hostLog();
    driver->writeLine("desktop-permissions");
    EXPECT_TRUE(driver->waitForText("driver: desktop-permissions screen granted input granted"))
        << driver->transcriptText();

    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "pocket", 7);
    ASSERT_FALSE(pair(*driver, phone, seed, "Pocket", "full").empty());
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    controls(phone, *window, 0.25, 0.4, "Hi there!");

    // The clipboard, both ways, with the window in front.
    phone.command({{"op", "send"}, {"message", {{"clipboard", {{"_0", " from the phone"}}}}}});
    std::this_thread::sleep_for(300ms);
    control(phone, 9);  // Ctrl+V
    EXPECT_TRUE(within(10s, [&] {
        return WaylandSession::typedText(window->log()) == "Hi there! from the phone";
    })) << window->log();
    EXPECT_EQ(nextClipboard(phone, 1s), std::nullopt) << "the phone's own text came back";
    control(phone, 0);  // Ctrl+A
    control(phone, 8);  // Ctrl+C
    EXPECT_EQ(nextClipboard(phone, 5s), std::optional<std::string>("Hi there! from the phone")) << hostLog();

    // The host restarts, with nobody at the computer: the phone controls the desktop as before.
    phone.command({{"op", "close"}});
    ASSERT_TRUE(phone.await("ended"));
    driver->writeLine("quit");
    driver->finish(10s);
    driver = startDriver();
    ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    controls(phone, *window, 0.75, 0.5, " again");
}

}  // namespace
}  // namespace qm::test
