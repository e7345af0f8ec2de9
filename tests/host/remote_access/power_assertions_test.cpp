// Power assertions against a stand-in logind on a bus the test starts (dbus-daemon), and with no
// bus at all.
#include "host/remote_access/power_assertions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/remote_access/remote_access.h"
#include "kit/runtime/manual_executor.h"
#include "platform/settings/settings_store.h"
#include "tests/support/test_env.h"

namespace qm::host {
namespace {

// A file that does not exist yet reads as an empty string, so callers can poll for text before
// another process has created the file.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls up to 200 times with 25 ms between tries, about five seconds of sleeping in all. The extra
// call after the loop counts a condition that came true during the last sleep.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

// Points the process's system bus address at `address` for one scope. The environment is shared by
// the whole process, so the destructor puts the old value back. The optional keeps a variable that
// was unset apart from one that was set but empty.
class ScopedSystemBus {
public:
    explicit ScopedSystemBus(const std::string& address) {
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
    QM_REQUIRE_PROGRAM("dbus-daemon");
    // The Debian python3-dbus and python3-gi belong to the system's interpreter.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    test::TempDir dir;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon is started to read it.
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
    test::ChildProcess login1({python, QM_SOURCE_DIR "/tests/host/remote_access/peers/fake_login1.py", address,
                               dir.file("record")},
                              dir.file("login1.log"));
    if (!waitFor([&] { return readFile(dir.file("record")).find("ready") != std::string::npos; })) {
        if (login1.log().find("ModuleNotFoundError") != std::string::npos)
            GTEST_SKIP() << "needs python3-dbus and python3-gi: " << login1.log();
        FAIL() << login1.log();
    }
    ScopedSystemBus system(address);

    test::TempDir home;
    settings::SettingsStore settings{home.file("defaults.json")};
    runtime::ManualExecutor executor;
    RemoteAccess::Environment env;
    env.log = [](std::string_view) {};
    env.power = systemPowerAssertions();
    // Stored before the model is built, so the model starts switched off and the wish to stay
    // awake alone must take no assertion.
    settings.set(RemoteAccess::enabledKey, false);
    RemoteAccess model(executor, settings, 47020, false, env);
    model.setKeepAwakeForRemote(true);
    EXPECT_EQ(model.standingAssertion(), 0u);
    model.setEnabled(true);
    EXPECT_NE(model.standingAssertion(), 0u);
    EXPECT_NE(readFile(dir.file("record")).find("Inhibit idle:sleep|Quillmere|Quillmere: reachable from anywhere|block"),
              std::string::npos)
        << readFile(dir.file("record"));
    // The inhibitor must still be held here, otherwise the wait for "closed" below would prove
    // nothing about switching off.
    EXPECT_EQ(readFile(dir.file("record")).find("closed"), std::string::npos);
    model.setEnabled(false);
    EXPECT_EQ(model.standingAssertion(), 0u);
    EXPECT_TRUE(waitFor([&] { return readFile(dir.file("record")).find("closed") != std::string::npos; }));
}

TEST(PowerAssertions, WithoutABusNothingIsTakenAndNothingFails) {
    test::TempDir dir;
    ScopedSystemBus system("unix:path=" + dir.file("no-bus"));
    auto power = systemPowerAssertions();
    // An id of 0 means that no assertion is held.
    EXPECT_EQ(power->create(PowerAssertions::Kind::preventIdleSystemSleep, "x"), 0u);
    power->release(0);
    // Neither the empty id nor one that was never handed out may crash or throw.
    power->release(12345);
}

}  // namespace
}  // namespace qm::host
