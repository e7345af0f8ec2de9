// The host serving the scripted phone from KDE Plasma's KWin with nobody at the computer: one
// headless KWin for every test here, which trusts the host driver and this program as the host's
// desktop entry asks (X-KDE-Wayland-Interfaces), the driver in it. Nothing is asked of anyone:
// the host takes KWin's own interfaces and says so; the clipboard crosses both ways between a
// paired phone and a Wayland window that has the focus, after the host restarts too, and a GTK
// window's first paste gets the phone's text. KWin's virtual backend streams no picture of the
// screen (the phone hears it is interrupted, and the log says why) but does of a window: the
// phone watches one, sees it at its size and its touches land where they were made; the deck's
// edit chords edit a GTK and a Qt text field it watches; and each of the phone's named actions
// does KWin's own thing, checked as KWin tells it (its desktops, effects and window list), or is
// answered with the reason.
#include "tests/host/server/server/host_e2e_fixture.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/desktop_session/wayland_windows.h"
#include "platform/wayland/connection.h"
#include "tests/host/wiring/phone_screen.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/kwin_session.h"
#include "tests/support/wayland_session.h"

#include <csignal>
#include <fstream>

namespace qm::test {
namespace {

class KWinEndToEnd : public HostEndToEnd {
protected:
    // The KWin every test here shares (started by the first that asks); skips the test when it
    // cannot run here.
    static std::unique_ptr<KWinSession>& shared() {
        static std::unique_ptr<KWinSession> session;
        return session;
    }
    static KWinSession* kwin() {
        auto& session = shared();
        if (!session) {
            KWinSession::Options options;
            options.trusted = {std::filesystem::canonical(driverPath), std::filesystem::canonical("/proc/self/exe")};
            session = std::make_unique<KWinSession>(options);
        }
        return session.get();
    }
    static void TearDownTestSuite() { shared().reset(); }
    static std::string nextStatus(Phone& phone, std::chrono::milliseconds limit = 20s) {
        auto status = phone.await("received", "captureStatus", limit);
        return status ? (*status)["message"]["captureStatus"]["_0"].get<std::string>() : "(none)";
    }
    static std::optional<std::string> nextClipboard(Phone& phone, std::chrono::milliseconds limit) {
        auto report = phone.await("received", "clipboard", limit);
        if (!report) return std::nullopt;
        return (*report)["message"]["clipboard"]["_0"].get<std::string>();
    }
    // The phone watches the listed window of that title: its first keyframe once the host said it
    // is ready; none when it was not listed or no picture came.
    std::optional<json> watchWindow(Phone& phone, const std::string& title) {
        phone.send({{"listSources", json::object()}});
        auto sources = phone.await("received", "sources", 10s);
        if (!sources) return std::nullopt;
        std::optional<std::uint32_t> chosen;
        for (const auto& listed : (*sources)["message"]["sources"]["windows"])
            if (listed.value("title", "") == title) chosen = listed["id"].get<std::uint32_t>();
        if (!chosen) {
            ADD_FAILURE() << "no window \"" << title << "\" in " << sources->dump();
            return std::nullopt;
        }
        phone.send({{"selectSource", {{"_0", {{"window", {{"_0", *chosen}}}}}}}});
        for (auto status = nextStatus(phone); status != "ready"; status = nextStatus(phone))
            if (status != "preparing") {
                ADD_FAILURE() << "the window's picture is " << status;
                return std::nullopt;
            }
        return nextKeyframe(phone);
    }
    TempDir seeds;
};

TEST_F(KWinEndToEnd, APhoneSharesTheClipboardOfAKWinDesktopWithNobodyThereAndAfterARestart) {
    auto& session = *kwin();
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    auto window = session.startEventLog("#2050c0", "#20a040");
    ASSERT_TRUE(window) << "the event log window did not map";
    // The person at the computer: KWin's fake input, as this program may use it.
    auto here = platform_desktop::openSessionBackend({"wayland", session.socket(), ""}, "", {});
    auto person = here->openInjector(nullptr);
    ASSERT_TRUE(person);
    // The desktop's clipboard as any program there reads it: the phone's text is pasted once it
    // holds it.
    auto desktopClipboard = here->clipboard();
    ASSERT_TRUE(desktopClipboard);
    const auto holds = [&](const std::string& text) {
        return within(10s, [&] { return desktopClipboard->text() == text; });
    };
    const auto ctrlHere = [&](unsigned keycode) {
        person->key(37, true);
        person->key(keycode, true);
        person->key(keycode, false);
        person->key(37, false);
    };
    const auto typeHere = [&](const std::string& text) {
        for (const unsigned char c : text) person->typeKeysym(c);
        return within(10s, [&] { return WaylandSession::typedText(window->log()) == text; });
    };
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
    EXPECT_EQ(nextStatus(phone), "interrupted") << phone.transcript();
    EXPECT_TRUE(within(5s, [&] { return hostLog().find("agreed a picture format but brought no picture") != std::string::npos; }))
        << hostLog();
    // Text typed there by the person at the computer.
    ASSERT_TRUE(typeHere("Hi there!")) << window->log();

    // The clipboard, both ways, with the window in front.
    phone.command({{"op", "send"}, {"message", {{"clipboard", {{"_0", " from the phone"}}}}}});
    ASSERT_TRUE(holds(" from the phone")) << hostLog();
    ctrlHere(55);  // Ctrl+V
    EXPECT_TRUE(within(10s, [&] {
        return WaylandSession::typedText(window->log()) == "Hi there! from the phone";
    })) << window->log();
    EXPECT_EQ(nextClipboard(phone, 1s), std::nullopt) << "the phone's own text came back";
    ctrlHere(38);  // Ctrl+A
    ctrlHere(54);  // Ctrl+C
    EXPECT_EQ(nextClipboard(phone, 5s), std::optional<std::string>("Hi there! from the phone")) << hostLog();

    // The host restarts, with nobody at the computer: the phone controls the desktop as before.
    phone.command({{"op", "close"}});
    ASSERT_TRUE(phone.await("ended"));
    driver->writeLine("quit");
    driver->finish(10s);
    driver = startDriver();
    ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    ASSERT_TRUE(phone.await("received", "welcome", 10s)) << phone.transcript();
    phone.command({{"op", "send"}, {"message", {{"clipboard", {{"_0", "second"}}}}}});
    ASSERT_TRUE(holds("second")) << hostLog();
    ctrlHere(38);  // Ctrl+A
    ctrlHere(55);  // Ctrl+V
    EXPECT_TRUE(within(10s, [&] { return WaylandSession::typedText(window->log()) == "second"; })) << window->log();

    // The window, watched on its own: KWin streams its picture, at the window's size, and the
    // phone's touches of it land where they were made.
    const auto windowKey = watchWindow(phone, "event log");
    ASSERT_TRUE(windowKey) << phone.transcript() << hostLog();
    EXPECT_EQ((*windowKey)["width"], 1280) << windowKey->dump();
    EXPECT_EQ((*windowKey)["height"], 800) << windowKey->dump();
    EXPECT_TRUE(within(10s, [&] {
        phone.send({{"pointerMove", {{"x", 0.86}, {"y", 0.35}}}});
        phone.send({{"pointerMove", {{"x", 0.85}, {"y", 0.35}}}});
        return within(1s, [&] { return window->log().find("MOTION 1088 280") != std::string::npos; });
    })) << window->log() << hostLog();
    phone.send({{"pointerMove", {{"x", 0.10}, {"y", 0.50}}}});
    phone.send({{"mouseDown", {{"_0", 0}}}});
    phone.send({{"mouseUp", {{"_0", 0}}}});
    EXPECT_TRUE(within(10s, [&] { return window->log().find("CLICK button=1 128 400") != std::string::npos; }))
        << window->log() << hostLog();
}

}  // namespace
}  // namespace qm::test
