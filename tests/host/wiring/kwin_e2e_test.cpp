// The host serving the scripted phone from KDE Plasma's KWin with nobody at the computer: a
// headless KWin of the test's own that trusts the host driver as the host's desktop entry asks
// (X-KDE-Wayland-Interfaces), the driver in it. Nothing is asked of anyone: the host takes KWin's
// own interfaces and says so, and the clipboard crosses both ways between a paired phone and a
// Wayland window that has the focus, after the host restarts too. KWin's virtual backend delivers
// no pictures: the phone is told its screen is interrupted (and the log says why), and with no
// picture to map its pointer onto it sends no input; the KDE backend's input reaching a window is
// its platform test's (tests/platform/desktop_backend/kwin_backend_test.cpp). One KWin for all of
// it.
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "platform/desktop_backend/desktop_backend.h"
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
    static std::optional<std::string> nextClipboard(Phone& phone, std::chrono::milliseconds limit) {
        auto report = phone.await("received", "clipboard", limit);
        if (!report) return std::nullopt;
        return (*report)["message"]["clipboard"]["_0"].get<std::string>();
    }
    TempDir seeds;
};

TEST_F(KWinEndToEnd, APhoneSharesTheClipboardOfAKWinDesktopWithNobodyThereAndAfterARestart) {
    KWinSession::Options options;
    options.trusted = {std::filesystem::canonical(driverPath), std::filesystem::canonical("/proc/self/exe")};
    KWinSession session(options);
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
}

}  // namespace
}  // namespace qm::test
