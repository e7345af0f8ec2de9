#include <gtest/gtest.h>

#include <algorithm>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "host/services/lock/mac_lock.h"
#include "kit/runtime/manual_executor.h"
#include "platform/input/recording_injector.h"
#include "platform/lock_state/screen_lock_reader.h"
#include "platform/lock_state/screen_wake.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;
using platform_input::RecordingInjector;

// A lock screen that opens when its password and Return arrive, typed through the injector.
struct FakeLockScreen {
    runtime::ManualExecutor main;
    RecordingInjector keys;
    bool locked = true;
    std::string password = "pw";
    std::size_t seen = 0;
    std::string typed;
    std::vector<std::optional<std::string>> results;
    std::vector<bool> changes;

    bool probe() {
        const auto& calls = keys.calls;
        for (; seen < calls.size(); ++seen) {
            const auto& c = calls[seen];
            if (c.kind == RecordingInjector::Kind::typeKeysym) typed += static_cast<char>(c.a);
            if (c.kind == RecordingInjector::Kind::keysym && c.a == 0xff0d && c.b == 1) {
                if (locked && typed == password) locked = false;
                typed.clear();
            }
        }
        return locked;
    }
    MacLock::Done record() {
        return [this](const std::optional<std::string>& r) { results.push_back(r); };
    }
    std::size_t keystrokes() const {
        return std::count_if(keys.calls.begin(), keys.calls.end(),
                             [](auto& c) { return c.kind == RecordingInjector::Kind::typeKeysym; });
    }
};

TEST(MacLock, UnlocksWithTheRightPasswordAndReportsTheChange) {
    FakeLockScreen s;
    MacLock lock(s.main, s.keys, [&] { return s.probe(); });
    lock.onChange = [&](bool l) { s.changes.push_back(l); };
    lock.startMonitoring();
    lock.startMonitoring();
    lock.unlock("pw", s.record());
    s.main.advance(2s);
    ASSERT_EQ(s.results.size(), 1u);
    EXPECT_EQ(s.results[0], std::nullopt);
    EXPECT_EQ(s.changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(s.keys.calls.front(), RecordingInjector::sym(0xffe1, true));  // the Shift tap wakes it first

    // Unlocked: nothing is typed and no attempt counts.
    const auto before = s.keys.calls.size();
    lock.unlock("pw", s.record());
    EXPECT_EQ(s.results.back(), std::nullopt);
    EXPECT_EQ(s.keys.calls.size(), before);

    // A lock seen by the poll is reported once.
    s.locked = true;
    s.main.advance(5s);
    EXPECT_EQ(s.changes, (std::vector<bool>{true, false, true}));
}

TEST(MacLock, WrongPasswordsAndTheLimitOfThreeAMinute) {
    FakeLockScreen s;
    int wakes = 0;
    MacLock lock(s.main, s.keys, [&] { return s.probe(); }, [&] { ++wakes; });
    for (int i = 0; i < 3; ++i) {
        lock.unlock("nope", s.record());
        s.main.advance(8s);
    }
    EXPECT_EQ(s.results, (std::vector<std::optional<std::string>>(3, std::string(lock_reason::stillLocked))));
    lock.unlock("pw", s.record());
    s.main.runReady();
    EXPECT_EQ(s.results.back(), std::string(lock_reason::tooManyTries));
    EXPECT_EQ(wakes, 3);
    s.main.advance(60s - 24s);  // the first attempt is a minute old now
    lock.unlock("pw", s.record());
    s.main.advance(2s);
    EXPECT_EQ(s.results.back(), std::nullopt);
    EXPECT_FALSE(s.locked);
}

TEST(MacLock, ASecondUnlockWaitsAndTypesNothingOnceOpen) {
    FakeLockScreen s;
    MacLock lock(s.main, s.keys, [&] { return s.probe(); });
    lock.unlock("pw", s.record());
    lock.unlock("pw", s.record());
    s.main.advance(10s);
    EXPECT_EQ(s.results, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(s.keystrokes(), 2u);

    // Someone opens the lock at the computer while a device types: typing stops there and no
    // Return goes to whatever has the focus now.
    s.locked = true;
    lock.unlock("longpassword", s.record());
    s.main.advance(1300ms);  // the wake and Shift waits, and a few keys
    s.locked = false;
    s.main.advance(5s);
    EXPECT_EQ(s.results.back(), std::nullopt);
    EXPECT_LT(s.keystrokes(), 2u + 12u);
    EXPECT_NE(s.keys.calls.back(), RecordingInjector::sym(0xff0d, false));
}

TEST(ScreenLockReader, ReadsXScreenSaversStatusOnTheRoot) {
    QM_REQUIRE_PROGRAM("Xvfb");
    test::TempDir dir;
    test::ChildProcess xvfb;
    auto number = test::startXServer({"Xvfb", "-nolisten", "tcp", "-screen", "0", "320x240x24"}, dir.file("x.log"), xvfb);
    ASSERT_TRUE(number);
    const std::string display = ":" + std::to_string(*number);
    auto reader = platform_lock::openXScreenSaverLockReader(display);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->locked(), false);

    Display* x = XOpenDisplay(display.c_str());
    ASSERT_TRUE(x);
    auto set = [&](const char* state) {
        long values[3] = {static_cast<long>(XInternAtom(x, state, False)), 0, 0};
        XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "_SCREENSAVER_STATUS", False), XA_INTEGER, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(values), 3);
        XSync(x, False);
    };
    set("LOCK");
    EXPECT_EQ(reader->locked(), true);
    set("BLANK");
    EXPECT_EQ(reader->locked(), false);
    // A blanked screen (the server's own saver) comes back on.
    XForceScreenSaver(x, ScreenSaverActive);
    XSync(x, False);
    auto saverOn = [&] {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        XScreenSaverQueryInfo(x, DefaultRootWindow(x), info);
        const bool on = info->state == ScreenSaverOn;
        XFree(info);
        return on;
    };
    ASSERT_TRUE(saverOn());
    EXPECT_TRUE(platform_lock::wakeScreen(display));
    EXPECT_FALSE(saverOn());
    EXPECT_FALSE(platform_lock::wakeScreen(":999"));
    XCloseDisplay(x);
}

}  // namespace
}  // namespace qm::host
