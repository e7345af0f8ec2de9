// Notifications against a stand-in notification service on a bus of the test's own.
#include "platform/notifications/desktop_notifications.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include "tests/support/checkout_dirs.h"
#include "tests/support/private_bus.h"

namespace qm::platform_notifications {
namespace {

using namespace std::chrono_literals;

// A file that does not exist yet reads as empty text, so the tests can poll a record before the
// service has created it.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls for about 5 seconds at most (200 times 25 ms) and asks once more at the end. `done` may be
// called many times, so it should only look, and must release any lock it takes before it returns.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(25ms);
    return done();
}

// A stand-in notification service on `bus`, recording into `record`; clicking the first button
// of each notification with buttons when `click`. Empty when it runs; else why not.
std::string startService(test::ChildProcess& service, const test::PrivateBus& bus, const std::string& record, bool click) {
    std::vector<std::string> argv{"/usr/bin/python3", qm::test::sourcePath("tests/platform/notifications/fake_notifications.py"),
                                  bus.address(), record};
    if (click) argv.push_back("click");
    // The process is handed to the caller's variable before the wait, so the caller holds it even
    // when the start is reported as failed.
    service = test::ChildProcess(argv, record + ".log");
    // The script's "ready" in the record is the sign that it runs; a post made before that could
    // find no service on the bus.
    if (waitFor([&] { return readAll(record).find("ready") != std::string::npos; })) return "";
    if (service.log().find("ModuleNotFoundError") != std::string::npos)
        return "needs python3-dbus and python3-gi: " + service.log();
    return "the stand-in notification service did not start: " + service.log();
}

TEST(DesktopNotifications, PostsToTheServiceAndRefusesWithoutOne) {
    test::PrivateBus bus;
    // Without a private bus there is nothing to test against, so the test is skipped, not failed.
    if (auto why = bus.start(); !why.empty()) GTEST_SKIP() << why;
    const std::string address = bus.address();
    test::TempDir dir;

    // A bus without a notification service: refused, nothing posted.
    DesktopNotifications none("Quillmere Host", address);
    EXPECT_FALSE(none.available());
    EXPECT_FALSE(none.post("Title", "Body"));
    EXPECT_FALSE(none.post("Title", "Body", {{"open", "Open"}}, [](const std::string&) {}));

    test::ChildProcess service;
    if (auto why = startService(service, bus, dir.file("record"), true); !why.empty()) GTEST_SKIP() << why;

    DesktopNotifications notifications("Quillmere Host", address);
    EXPECT_TRUE(notifications.available());
    // The body already holds an &amp; and must arrive as written: the record below is searched for
    // the same five characters, neither decoded nor escaped a second time.
    EXPECT_TRUE(notifications.post("This Mac joined a device list", "\u201cPocket\u201d added it &amp; more"));
    // A successful post does not mean the other process has written its record yet, so the text is
    // waited for before the full line is compared.
    EXPECT_TRUE(waitFor([&] { return readAll(dir.file("record")).find("|This Mac") != std::string::npos; }));
    EXPECT_NE(readAll(dir.file("record"))
                  .find("Quillmere Host|This Mac joined a device list|\u201cPocket\u201d added it &amp; more|-1"),
              std::string::npos)
        << readAll(dir.file("record"));

    // Buttons: the click comes back with its key, once, and the listening ends with the
    // notification.
    std::mutex mutex;
    // The handler and the waiting test both touch this list, so each takes the mutex around it.
    std::vector<std::string> clicks;
    EXPECT_TRUE(notifications.post("Received \u201cphoto.jpg\u201d", "It is in Downloads.",
                                   {{"open", "Show in Folder"}, {"later", "Dismiss"}}, [&](const std::string& key) {
                                       std::lock_guard lock(mutex);
                                       clicks.push_back(key);
                                   }));
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !clicks.empty();
    }));
    // Buttons reach the service as one flat list in which each key is followed by its label, in
    // the order given.
    EXPECT_NE(readAll(dir.file("record")).find("|Received \u201cphoto.jpg\u201d|It is in Downloads.|-1|open,Show in Folder,later,Dismiss"),
              std::string::npos)
        << readAll(dir.file("record"));
    // Leaves time for a second, unwanted click to arrive before the list is compared. The lock is
    // taken only after the sleep, as holding it would keep such a click out of the list.
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(clicks, std::vector<std::string>{"open"});
}

// A service that restarts numbers its notifications from 1 again: a click on the new service's
// notification never reaches a button of one the old service showed.
TEST(DesktopNotifications, ARestartedServiceClicksOnlyItsOwnNotifications) {
    test::PrivateBus bus;
    if (auto why = bus.start(); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    test::ChildProcess old;
    // Started without clicking, so the button of the first notification is still unanswered when
    // this service stops.
    if (auto why = startService(old, bus, dir.file("old"), false); !why.empty()) GTEST_SKIP() << why;
    std::atomic<int> stale{0};
    DesktopNotifications first("Quillmere Host", bus.address());
    ASSERT_TRUE(first.post("Received “old.txt”", "Saved in Downloads", {{"open", "Open Folder"}},
                           [&](const std::string&) { ++stale; }));
    // The old service must have received the notification before it is stopped, or there would be
    // no earlier one to confuse with the new.
    ASSERT_TRUE(waitFor([&] { return readAll(dir.file("old")).find("|Received") != std::string::npos; }));
    old.stop();

    test::ChildProcess restarted;
    // The same script has already run in this test, so a failure to start now is an error and not
    // a reason to skip. The new record file matters too: the old one already contains "ready" and
    // would end the wait at once.
    ASSERT_EQ(startService(restarted, bus, dir.file("new"), true), "");
    std::mutex mutex;
    std::vector<std::string> clicks;
    DesktopNotifications second("Quillmere Host", bus.address());
    // Uses the same button key as the first notification, so the key alone can't tell the two
    // apart, and with the numbering starting over the number can't either.
    ASSERT_TRUE(second.post("Received “new.txt”", "Saved in Downloads", {{"open", "Open Folder"}},
                            [&](const std::string& key) {
                                std::lock_guard lock(mutex);
                                clicks.push_back(key);
                            }));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !clicks.empty();
    }));
    // `first` still exists with its handler, so a click wrongly delivered to it has this time to
    // show up in `stale`.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stale.load(), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(clicks, std::vector<std::string>{"open"});
}

}  // namespace
}  // namespace qm::platform_notifications
