// The bus readers against a private bus daemon with a stand-in screen saver service and logind
// session, answered from a thread of the test.
#include <gtest/gtest.h>

#include <dbus/dbus.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/lock_state/screen_lock_reader.h"
#include "tests/support/test_env.h"

namespace qm::platform_lock {
namespace {

using namespace std::chrono_literals;

struct FakeServices {
    std::atomic<bool> screenSaverActive{false};
    std::atomic<bool> lockedHint{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::thread thread;

    explicit FakeServices(const std::string& address) {
        thread = std::thread([this, address] {
            DBusError error;
            dbus_error_init(&error);
            DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
            if (!c || !dbus_bus_register(c, &error)) return;
            dbus_bus_request_name(c, "org.freedesktop.ScreenSaver", 0, &error);
            dbus_bus_request_name(c, "org.freedesktop.login1", 0, &error);
            dbus_error_free(&error);
            ready = true;
            while (!stop && dbus_connection_read_write(c, 50)) {
                while (DBusMessage* m = dbus_connection_pop_message(c)) {
                    DBusMessage* reply = nullptr;
                    if (dbus_message_is_method_call(m, "org.freedesktop.ScreenSaver", "GetActive")) {
                        reply = dbus_message_new_method_return(m);
                        dbus_bool_t v = screenSaverActive.load();
                        dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &v, DBUS_TYPE_INVALID);
                    } else if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get") &&
                               dbus_message_has_path(m, "/org/freedesktop/login1/session/auto")) {
                        reply = dbus_message_new_method_return(m);
                        DBusMessageIter it, variant;
                        dbus_message_iter_init_append(reply, &it);
                        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &variant);
                        dbus_bool_t v = lockedHint.load();
                        dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &v);
                        dbus_message_iter_close_container(&it, &variant);
                    }
                    if (reply) {
                        dbus_connection_send(c, reply, nullptr);
                        dbus_message_unref(reply);
                    }
                    dbus_message_unref(m);
                }
            }
            dbus_connection_close(c);
            dbus_connection_unref(c);
        });
    }
    ~FakeServices() {
        stop = true;
        thread.join();
    }
};

TEST(BusLockReaders, LockedWhenAnySourceSaysSo) {
    QM_REQUIRE_PROGRAM("dbus-daemon");
    test::TempDir dir;
    const std::string address = "unix:path=" + dir.file("bus");
    // The address is printed once the bus listens; its socket file is there a moment before that
    // (bound, not listening yet: a reader opened then was refused).
    test::ChildProcess bus(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address", "--address=" + address},
        dir.file("bus.log"));
    for (int i = 0; i < 250 && bus.log().find("unix:path=") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_NE(bus.log().find("unix:path="), std::string::npos) << bus.log();
    ::unsetenv("XDG_SESSION_ID");

    // Before the services exist, neither can be read.
    auto lonely = openScreenSaverServiceReader(address);
    ASSERT_TRUE(lonely);
    EXPECT_EQ(lonely->locked(), std::nullopt);

    FakeServices services(address);
    for (int i = 0; i < 250 && !services.ready; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(services.ready);
    std::vector<std::unique_ptr<ScreenLockReader>> readers;
    readers.push_back(openScreenSaverServiceReader(address));
    readers.push_back(openLogindLockReader(address));
    readers.push_back(nullptr);  // a source that could not be opened counts for nothing
    AnyLockReader any(std::move(readers));
    const struct {
        bool screenSaver, hint;
        bool locked;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const auto& c : cases) {
        services.screenSaverActive = c.screenSaver;
        services.lockedHint = c.hint;
        EXPECT_EQ(any.locked(), c.locked) << c.screenSaver << c.hint;
    }
}

}  // namespace
}  // namespace qm::platform_lock
