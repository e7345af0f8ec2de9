// The systemd backend against a stand-in for org.freedesktop.systemd1 on a private bus that the
// test starts (dbus-daemon with a configuration of its own), given as DBUS_SYSTEM_BUS_ADDRESS.
#include "network_service_fixture.h"

#include "tests/daemon/support/run_binary.h"

#include <cstdlib>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::host::test {
namespace {

using namespace std::chrono_literals;
using quillmered::test::within;

class SystemdBus : public NetworkServiceFixture {
protected:
    void SetUp() override {
        QM_REQUIRE_PROGRAM("dbus-daemon");
        if (qm::test::run({"/usr/bin/python3", "-c", "import dbus, gi"}).exit_status != 0)
            GTEST_SKIP() << "needs python3-dbus and python3-gi";
        const std::string config = dir_.file("bus.conf");
        writeText(config,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n"
                  "  <listen>unix:path=" + dir_.file("bus") + "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow user=\"*\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "    <allow send_destination=\"*\"/>\n"
                  "    <allow receive_sender=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
        // With --nofork the child stays the bus itself, so bus_ holds the right process. The
        // address goes to descriptor 1 and is read back from bus.log.
        bus_ = qm::test::ChildProcess({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"},
                                      dir_.file("bus.log"));
        ASSERT_TRUE(within(5s, [&] { return readText(dir_.file("bus.log")).find("unix:") != std::string::npos; }));
        address_ = readText(dir_.file("bus.log"));
        address_ = address_.substr(0, address_.find('\n'));
        setState("disabled", false);
        // The address is set through env for this child alone; the test process gets it only after
        // "ready" has been seen.
        fake_ = qm::test::ChildProcess({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + address_, "/usr/bin/python3",
                                        qm::test::sourcePath("tests/host/network/network_service/fake_systemd.py"),
                                        dir_.file("state.json"), dir_.file("calls")},
                                       dir_.file("fake.log"));
        ASSERT_TRUE(within(10s, [&] { return readText(dir_.file("calls")).find("ready") != std::string::npos; }))
            << readText(dir_.file("fake.log"));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }

    // Rewrites the whole file, so both values are given each time: refusing a call on an enabled
    // unit takes setState("enabled", true).
    void setState(const std::string& unit, bool deny) {
        writeText(dir_.file("state.json"), nlohmann::json{{"unit", unit}, {"deny", deny}}.dump());
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(readText(dir_.file("calls")));
        // Drops the start marker and the state queries, so a test can call status() as often as it
        // likes without disturbing the expected sequence.
        for (std::string line; std::getline(in, line);)
            if (line != "ready" && line.rfind("GetUnitFileState", 0) != 0) out.push_back(line);
        return out;
    }

    qm::test::ChildProcess bus_, fake_;
    std::string address_;
};

TEST_F(SystemdBus, StatesRegistrationAndRefusal) {
    auto manager = makeSystemdServiceManager();
    // A unit that exists but isn't "enabled" counts as not registered, which is why "static" reads
    // like "disabled".
    const std::pair<const char*, ServiceStatus> states[] = {
        {"missing", ServiceStatus::notFound},
        {"disabled", ServiceStatus::notRegistered},
        {"enabled", ServiceStatus::enabled},
        {"static", ServiceStatus::notRegistered},
    };
    for (const auto& [unit, status] : states) {
        setState(unit, false);
        EXPECT_EQ(manager->status(), status) << unit;
    }

    setState("disabled", false);
    EXPECT_EQ(manager->registerService(), std::nullopt);
    EXPECT_EQ(manager->status(), ServiceStatus::enabled);
    EXPECT_EQ(manager->unregisterService(), std::nullopt);
    EXPECT_EQ(manager->status(), ServiceStatus::notRegistered);
    // Order matters here: enable, reload, then start; and stop before disable. Only the two calls
    // that unregister are marked interactive.
    EXPECT_EQ(calls(), (std::vector<std::string>{"EnableUnitFiles quillmered.service False True", "Reload",
                                                 "StartUnit quillmered.service replace",
                                                 "StopUnit quillmered.service replace (interactive)",
                                                 "DisableUnitFiles quillmered.service False (interactive)"}));

    // A polkit refusal reads as "requires approval" until the next attempt.
    setState("disabled", true);
    const auto refused = manager->registerService();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "Interactive authentication required.");
    EXPECT_EQ(manager->status(), ServiceStatus::requiresApproval);
    // Read twice to show that asking for the status doesn't use up the remembered refusal.
    EXPECT_EQ(manager->status(), ServiceStatus::requiresApproval);
    // Lifting the refusal leaves the unit disabled, so only the retry itself can bring it to
    // enabled.
    setState("disabled", false);
    manager->requestApproval();  // retried with interactive authorisation allowed
    EXPECT_EQ(manager->status(), ServiceStatus::enabled);
}

TEST_F(SystemdBus, TheNetworkServiceRegistersTheDaemon) {
    auto manager = makeSystemdServiceManager();
    auto& service = *std::make_unique<NetworkService>(NetworkServiceEnvironment{
        executor_, *settings_, *manager, NetworkServicePaths::fromSettings(*settings_), hostBuild_,
        [] { return true; }, {}}).release();
    // Takes ownership again of what was released above. Declared after manager, owner is destroyed
    // first, so the service never outlives the manager it refers to.
    std::unique_ptr<NetworkService> owner(&service);
    EXPECT_EQ(service.serviceStatus(), ServiceStatus::notRegistered);
    service.registerService(false);
    executor_.advance(1s);
    EXPECT_EQ(service.serviceStatus(), ServiceStatus::enabled);
    EXPECT_TRUE(service.restarting());
    // Enabled in systemd isn't yet running: restarting() holds until a status has been written and
    // the clock has moved on to a later check.
    writeStatus(status(key(1)));
    executor_.advance(2s);
    EXPECT_FALSE(service.restarting());
    EXPECT_FALSE(service.error());
    EXPECT_FALSE(settings_->value("pendingNetworkServiceRegistration"));
    EXPECT_TRUE(service.isRunning());

    // Turning it off, polkit may ask the person; when it won't allow it the service runs on
    // and says why, and nothing hears that it stopped.
    int turnedOff = 0;
    service.onTurnOff = [&] { ++turnedOff; };
    setState("enabled", true);
    service.turnOff();
    // The stop is the last call, so after its refusal the unit wasn't disabled either and would
    // still start later.
    EXPECT_EQ(calls().back(), "StopUnit quillmered.service replace (interactive)");
    EXPECT_EQ(service.serviceStatus(), ServiceStatus::enabled);
    EXPECT_TRUE(service.isRunning());
    EXPECT_EQ(service.error(), "Couldn't turn off the private network: the system didn't allow it (Access denied)");
    EXPECT_EQ(turnedOff, 0);
    executor_.advance(2s);
    EXPECT_EQ(service.serviceStatus(), ServiceStatus::enabled) << "the next check reads the same";
    EXPECT_TRUE(service.error());

    // Allowed, it stops and disables the unit.
    setState("enabled", false);
    service.turnOff();
    EXPECT_EQ(service.serviceStatus(), ServiceStatus::notRegistered);
    EXPECT_FALSE(service.error());
    EXPECT_EQ(turnedOff, 1);
    const auto made = calls();
    // Guards the size() - 2 below, which would wrap around on a shorter list because the size is
    // unsigned.
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made[made.size() - 2], "StopUnit quillmered.service replace (interactive)");
    EXPECT_EQ(made.back(), "DisableUnitFiles quillmered.service False (interactive)");
}

}  // namespace
}  // namespace qm::host::test
