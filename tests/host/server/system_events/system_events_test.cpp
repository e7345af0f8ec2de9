#include "host/server/system_events/system_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/runtime/manual_executor.h"
#include "tests/host/network/remote_access/peers/fake_logind.h"
#include "tests/support/test_env.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;

class Events : public ::testing::Test {
public:
    runtime::ManualExecutor executor;
    std::vector<std::string> calls;  // hooks and log lines, in order; touched on the executor

    SystemEvents::Hooks hooks() {
        SystemEvents::Hooks h;
        h.publishAsleep = [this] { calls.push_back("asleep"); };
        h.expireAccess = [this] { calls.push_back("expire"); };
        h.refreshGrantExchange = [this] { calls.push_back("grants"); };
        h.refreshLeases = [this]() -> runtime::Task<void> {
            return [](Events* t) -> runtime::Task<void> {
                t->calls.push_back("leases");
                co_return;
            }(this);
        };
        h.markPresenceBusy = [this](runtime::Duration d) {
            calls.push_back("busy " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
        };
        h.tellSessionNode = [this] { calls.push_back("node"); };
        h.tellInviteMesh = [this] { calls.push_back("invite mesh"); };
        h.checkKnocksFromPush = [this] { calls.push_back("knocks"); };
        h.refreshAccountNetwork = [this] { calls.push_back("account"); };
        h.log = [this](std::string_view line) { calls.emplace_back(line); };
        h.willPowerOff = [this] { calls.push_back("power-off"); };
        return h;
    }
    std::string joined() {
        std::string out;
        for (const auto& c : calls) out += (out.empty() ? "" : "; ") + c;
        return out;
    }
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (executor.runReady() == 0) std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(Events, SleepWakeAndPushReachTheirServicesInOrder) {
    SystemEvents events(executor, hooks());
    events.willSleep();
    events.didWake();
    executor.runReady();
    EXPECT_EQ(joined(), "asleep; expire; grants; leases");
    calls.clear();
    events.cloudPush();
    executor.runReady();
    EXPECT_EQ(joined(), "presence: note board push; account; knocks");
}

TEST_F(Events, OnlyARealChangeIsToldAndOnlyAfterTwoSeconds) {
    net::PathSnapshot path{"satisfied", {{"en0", "wiredEthernet"}}, {"192.168.50.1"}};
    std::vector<reach::NetworkInfo::InterfaceAddress> addresses{{"en0", "192.168.50.7", false}};
    auto h = hooks();
    h.readPath = [&] { return path; };
    h.interfaceAddresses = [&] { return addresses; };
    SystemEvents events(executor, h);
    events.pathUpdated();  // the first look is never a change
    events.pathUpdated();
    executor.runReady();
    EXPECT_EQ(joined(), "");

    addresses.push_back({"en0", "192.168.50.8", false});
    path.interfaces.push_back({"eth1", "wiredEthernet"});
    events.pathUpdated();
    events.pathUpdated();  // the same signature again: nothing more
    executor.runReady();
    EXPECT_EQ(joined(), "network changed: en0, eth1; busy 600");
    executor.advance(1999ms);
    EXPECT_EQ(calls.size(), 2u);
    executor.advance(1ms);
    EXPECT_EQ(joined(), "network changed: en0, eth1; busy 600; node; invite mesh; leases");
}

TEST_F(Events, AnAddressAddedInTheNamespaceIsANetworkChange) {
    QM_REQUIRE_NAMESPACES();
    test::NetNamespace ns("sev");
    ASSERT_TRUE(ns.ok());
    ASSERT_EQ(ns.shell("ip link add en0 type veth peer name lanpeer && ip link set lanpeer up && ip link set en0 up && "
                       "ip addr add 192.168.50.7/24 dev en0 && ip route add default via 192.168.50.1")
                  .exit_status,
              0);
    test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    SystemEvents events(executor, hooks());
    events.pathUpdated();
    ASSERT_TRUE(events.startPathMonitor());
    ASSERT_EQ(ns.run({"ip", "addr", "add", "192.168.50.8/24", "dev", "en0"}).exit_status, 0);
    ASSERT_TRUE(runUntil([&] { return !calls.empty(); })) << joined();
    EXPECT_EQ(calls.front(), "network changed: en0");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "node"), 0);
    executor.advance(SystemEvents::settleDelay);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "node"), 1) << joined();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "leases"), 1) << joined();
}

TEST_F(Events, LogindSleepWakeAndPowerOff) {
    QM_REQUIRE_PROGRAM("dbus-send");
    test::FakeLogind logind;
    if (auto reason = logind.start(); !reason.empty()) GTEST_SKIP() << reason;
    auto record = [&] { return logind.record(); };
    {
        SystemEvents events(executor, hooks());
        ASSERT_TRUE(events.observeSleepAndWake());
        EXPECT_NE(record().find("Inhibit sleep|Quillmere|"), std::string::npos) << record();
        EXPECT_NE(record().find("|delay"), std::string::npos);
        ASSERT_TRUE(logind.announceSleep(true));
        ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
        EXPECT_EQ(joined(), "asleep");
        // Once "asleep" is out, the delay inhibitor is let go.
        for (int i = 0; i < 200 && record().find("closed") == std::string::npos; ++i) std::this_thread::sleep_for(25ms);
        EXPECT_NE(record().find("closed"), std::string::npos) << record();
        ASSERT_TRUE(logind.announceSleep(false));
        ASSERT_TRUE(runUntil([&] { return calls.size() >= 4; }));
        EXPECT_EQ(joined(), "asleep; expire; grants; leases");

        // A coming power-off is told; a cancelled one (false) is not. (One stand-in per process:
        // libdbus reads the system bus's address once.)
        calls.clear();
        ASSERT_TRUE(logind.announceShutdown(false));
        ASSERT_TRUE(logind.announceShutdown(true));
        ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
        std::this_thread::sleep_for(200ms);
        executor.runReady();
        EXPECT_EQ(joined(), "power-off");
    }
}

}  // namespace
}  // namespace qm::host
