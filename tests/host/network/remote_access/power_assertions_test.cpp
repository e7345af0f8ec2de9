// Power assertions against a stand-in logind on a bus the test starts (dbus-daemon), and with no
// bus at all.
#include "host/network/remote_access/power_assertions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/network/remote_access/remote_access.h"
#include "kit/runtime/manual_executor.h"
#include "platform/settings/settings_store.h"
#include "tests/host/network/remote_access/peers/fake_logind.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace qm::host {
namespace {

// Replaces the process's system bus address for as long as it lives, then puts the earlier value
// back, or removes the variable if there was none.
class ScopedSystemBus {
public:
    explicit ScopedSystemBus(const std::string& address) {
        // The old value is copied because setenv may invalidate the pointer.
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~ScopedSystemBus() {
        if (previous_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
        else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    std::optional<std::string> previous_;
};

TEST(PowerAssertions, RemoteAccessHoldsALogindInhibitorWhileOnAndKeptAwake) {
    // Declared first, so the bus is still there when the model and its power object are destroyed.
    test::FakeLogind logind;
    if (auto reason = logind.start(); !reason.empty()) GTEST_SKIP() << reason;

    test::TempDir home;
    settings::SettingsStore settings{home.file("defaults.json")};
    runtime::ManualExecutor executor;
    RemoteAccess::Environment env;
    env.log = [](std::string_view) {};
    env.power = systemPowerAssertions();
    // Written before the model is built, so that it begins switched off. Keeping awake alone must
    // then hold nothing; the inhibitor needs both settings.
    settings.set(RemoteAccess::enabledKey, false);
    RemoteAccess model(executor, settings, 47020, false, env);
    model.setKeepAwakeForRemote(true);
    EXPECT_EQ(model.standingAssertion(), 0u);
    model.setEnabled(true);
    EXPECT_NE(model.standingAssertion(), 0u);
    EXPECT_NE(logind.record().find("Inhibit idle:sleep|Quillmere|Quillmere: reachable from anywhere|block"),
              std::string::npos)
        << logind.record();
    // The inhibitor must still be open while remote access is on, so no closing may have been
    // recorded yet.
    EXPECT_EQ(logind.record().find("closed"), std::string::npos);
    model.setEnabled(false);
    EXPECT_EQ(model.standingAssertion(), 0u);
    EXPECT_TRUE(test::FakeLogind::waitFor([&] { return logind.record().find("closed") != std::string::npos; }));
}

TEST(PowerAssertions, WithoutABusNothingIsTakenAndNothingFails) {
    test::TempDir dir;
    // No socket exists at this path, so a connection to the system bus fails.
    ScopedSystemBus system("unix:path=" + dir.file("no-bus"));
    auto power = systemPowerAssertions();
    EXPECT_EQ(power->create(PowerAssertions::Kind::preventIdleSystemSleep, "x"), 0u);
    // Neither 0, the answer for "nothing taken", nor a number that was never handed out may cause
    // trouble when released.
    power->release(0);
    power->release(12345);
}

}  // namespace
}  // namespace qm::host

namespace qm::host {
namespace {

TEST(PowerAssertions, WithoutAScreenSaverServiceTheXServerKeepsTheDisplayOn) {
    QM_REQUIRE_PROGRAM("Xvfb");
    test::TempDir dir;
    test::ChildProcess server;
    const auto display = test::startXServer({"Xvfb", "-nolisten", "tcp"}, dir.file("x.log"), server);
    ASSERT_TRUE(display) << server.log();
    const std::string name = ":" + std::to_string(*display);
    const char* oldDisplay = std::getenv("DISPLAY");
    const char* oldSession = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Both old values are copied before setenv is called, and an unset variable is kept apart from
    // an empty one so that it can be unset again at the end.
    const std::optional<std::string> savedDisplay = oldDisplay ? std::optional<std::string>(oldDisplay) : std::nullopt;
    const std::optional<std::string> savedSession = oldSession ? std::optional<std::string>(oldSession) : std::nullopt;
    ::setenv("DISPLAY", name.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), 1);
    // A connection of the test's own, so the state is read independently of whatever connection
    // the power object uses.
    Display* observer = XOpenDisplay(name.c_str());
    ASSERT_NE(observer, nullptr);
    // What the X server says of its screen saver, to another client.
    auto saverState = [&] {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        XScreenSaverQueryInfo(observer, DefaultRootWindow(observer), info);
        // Copied out first, because the structure is freed before the return.
        const int state = info->state;
        XFree(info);
        return state;
    };
    // The saver would start after one idle second.
    XSetScreenSaver(observer, 1, 0, DontPreferBlanking, AllowExposures);
    // Xlib buffers requests; the sync makes sure the server has the one-second timeout before the
    // waiting starts.
    XSync(observer, False);
    {
        // The inner block ends the power object's life while the X server is running and the
        // changed environment is still in place.
        auto power = systemPowerAssertions();
        const auto held = power->create(PowerAssertions::Kind::preventIdleDisplaySleep, "Quillmere remote session");
        EXPECT_NE(held, 0u);
        // 2.5 seconds is well past the one-second timeout, so without the assertion the saver
        // would be on by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_NE(saverState(), ScreenSaverOn);
        power->release(held);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        // The counterpart to the check above: after the release the same wait does start the
        // saver, which shows that it was the assertion that held it back.
        EXPECT_EQ(saverState(), ScreenSaverOn);
    }
    XCloseDisplay(observer);
    if (savedDisplay) ::setenv("DISPLAY", savedDisplay->c_str(), 1);
    else ::unsetenv("DISPLAY");
    if (savedSession) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedSession->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace qm::host
