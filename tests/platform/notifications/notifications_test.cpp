// Notifications against a stand-in notification service on a bus of the test's own.
#include "platform/notifications/desktop_notifications.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::platform_notifications {
namespace {

using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(25ms);
    return done();
}

TEST(DesktopNotifications, PostsToTheServiceAndRefusesWithoutOne) {
    if (!test::find_program("dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon, which is not installed";
    test::TempDir dir;
    std::ofstream(dir.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>custom</type><listen>unix:path="
        << dir.file("bus")
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
    test::ChildProcess bus({"dbus-daemon", "--nofork", "--config-file=" + dir.file("bus.conf")}, dir.file("bus.log"));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir.file("bus")); })) << bus.log();
    const std::string address = "unix:path=" + dir.file("bus");

    // A bus without a notification service: refused, nothing posted.
    DesktopNotifications none("Quillmere Host", address);
    EXPECT_FALSE(none.available());
    EXPECT_FALSE(none.post("Title", "Body"));
    EXPECT_FALSE(none.post("Title", "Body", {{"open", "Open"}}, [](const std::string&) {}));

    test::ChildProcess service({"/usr/bin/python3", qm::test::sourcePath("tests/platform/notifications/fake_notifications.py"),
                                address, dir.file("record"), "click"},
                               dir.file("service.log"));
    const bool ready = waitFor([&] { return readAll(dir.file("record")).find("ready") != std::string::npos; });
    if (!ready && service.log().find("ModuleNotFoundError") != std::string::npos)
        GTEST_SKIP() << "needs python3-dbus and python3-gi: " << service.log();
    ASSERT_TRUE(ready) << service.log();

    DesktopNotifications notifications("Quillmere Host", address);
    EXPECT_TRUE(notifications.available());
    EXPECT_TRUE(notifications.post("This Mac joined a device list", "\u201cPocket\u201d added it &amp; more"));
    EXPECT_TRUE(waitFor([&] { return readAll(dir.file("record")).find("|This Mac") != std::string::npos; }));
    EXPECT_NE(readAll(dir.file("record"))
                  .find("Quillmere Host|This Mac joined a device list|\u201cPocket\u201d added it &amp; more|-1"),
              std::string::npos)
        << readAll(dir.file("record"));

    // Buttons: the click comes back with its key, once, and the listening ends with the
    // notification.
    std::mutex mutex;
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
    EXPECT_NE(readAll(dir.file("record")).find("|Received \u201cphoto.jpg\u201d|It is in Downloads.|-1|open,Show in Folder,later,Dismiss"),
              std::string::npos)
        << readAll(dir.file("record"));
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(clicks, std::vector<std::string>{"open"});
}

}  // namespace
}  // namespace qm::platform_notifications
