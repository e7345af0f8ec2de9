// NetworkInfo and the change detector against a real link set-up: each test builds its own
// network namespace (veth pairs renamed "en0"/"eth0", TUN devices, a container-style veth) and
// reads it from a thread moved into that namespace.
#include "kit/reach/network_change.h"
#include "kit/reach/network_info.h"
#include "kit/reach/network_notices.h"
#include "kit/runtime/manual_executor.h"
#include "platform/local_network/path.h"
#include "platform/local_network/route_watcher.h"
#include "platform/settings/settings_store.h"

#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace qm::reach {
namespace {

using namespace std::chrono_literals;

bool has(const std::vector<NetworkInfo::InterfaceAddress>& list, const std::string& interface, const std::string& address) {
    return std::any_of(list.begin(), list.end(), [&](const auto& entry) {
        return entry.interface == interface && entry.address == address;
    });
}

void mustRun(const test::NetNamespace& ns, const std::string& command) {
    const auto result = ns.shell(command);
    ASSERT_EQ(result.exit_status, 0) << command << ": " << result.output;
}

// en0 (veth) with 192.168.50.7/24, a TUN qm0 in the overlay, a TUN named like Ethernet and a
// container veth, all up.
void buildLan(const test::NetNamespace& ns) {
    mustRun(ns, "ip link add en0 type veth peer name lanpeer && ip link set lanpeer up && "
                "ip addr add 192.168.50.7/24 dev en0 && ip link set en0 up");
    mustRun(ns, "ip tuntap add dev qm0 mode tun && ip addr add 10.77.3.4/16 dev qm0 && ip link set qm0 up");
    mustRun(ns, "ip tuntap add dev eth1 mode tun && ip addr add 192.168.60.5/24 dev eth1 && ip link set eth1 up");
    mustRun(ns, "ip link add docker0 type veth peer name dockpeer && ip link set dockpeer up && "
                "ip addr add 172.17.0.1/16 dev docker0 && ip link set docker0 up");
}

TEST(LocalNetwork, OnlyTheLanInterfaceCountsWhateverItIsCalled) {
    QM_REQUIRE_NAMESPACES();
    test::NetNamespace ns("lan");
    ASSERT_TRUE(ns.ok());
    buildLan(ns);
    test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());

    for (const std::string name : {"en0", "eth0"}) {
        SCOPED_TRACE(name);
        if (name == "eth0") mustRun(ns, "ip link set en0 down && ip link set en0 name eth0 && ip link set eth0 up");
        const auto addresses = NetworkInfo::interfaceAddresses();
        EXPECT_TRUE(has(addresses, name, "192.168.50.7"));
        for (const auto& entry : addresses) {
            EXPECT_EQ(entry.interface, name) << "counted " << entry.interface << " " << entry.address;
        }
        EXPECT_EQ(NetworkInfo::ipv4Networks(), (std::vector<NetworkInfo::IPv4Network>{{"192.168.50.7", 24}}));
        EXPECT_TRUE(NetworkInfo::isOnSameLAN("192.168.50.200"));
        EXPECT_FALSE(NetworkInfo::isOnSameLAN("192.168.51.1"));
        EXPECT_FALSE(NetworkInfo::isOnSameLAN("10.77.3.9")) << "the overlay is never the local network";
        EXPECT_FALSE(NetworkInfo::isOnSameLAN("192.168.60.9")) << "a TUN named eth1 is refused by its type";
        EXPECT_FALSE(NetworkInfo::isOnSameLAN("172.17.0.2")) << "container links never count";
    }

    // The allowed prefixes are a setting: without "eth" the same link no longer counts, and a
    // setting that is not a list of texts leaves the defaults.
    test::TempDir temp;
    settings::SettingsStore settings(std::filesystem::path(temp.path()) / "defaults.json");
    settings.set(NetworkInfo::interfacePrefixesSetting, settings::Value::Array{"en", "wl"});
    NetworkInfo::loadInterfacePolicy(settings);
    EXPECT_TRUE(NetworkInfo::interfaceAddresses().empty());
    settings.set(NetworkInfo::interfacePrefixesSetting, settings::Value::Array{"en", 7});
    NetworkInfo::loadInterfacePolicy(settings);
    EXPECT_TRUE(has(NetworkInfo::interfaceAddresses(), "eth0", "192.168.50.7"));
}

// A container's only link is a veth called "host0", often without a default route: its network
// is the local one until a link of a wired or Wi-Fi name comes up, and prefixes the person set
// are kept to the letter.
TEST(LocalNetwork, AComputerWhoseOnlyLinkHasAnotherNameStillHasItsLocalNetwork) {
    QM_REQUIRE_NAMESPACES();
    test::NetNamespace ns("host0");
    ASSERT_TRUE(ns.ok());
    mustRun(ns, "ip link set lo up && ip link add host0 type veth peer name hostpeer && ip link set hostpeer up && "
                "ip addr add 192.168.90.2/24 dev host0 && ip link set host0 up");
    mustRun(ns, "ip tuntap add dev qm0 mode tun && ip addr add 10.77.3.4/16 dev qm0 && ip link set qm0 up");
    mustRun(ns, "ip link add docker0 type veth peer name dockpeer && ip link set dockpeer up && "
                "ip addr add 172.17.0.1/16 dev docker0 && ip link set docker0 up");
    test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    NetworkInfo::setInterfacePolicy({});
    ASSERT_EQ(NetworkInfo::defaultGateway(), std::nullopt);

    auto addresses = NetworkInfo::interfaceAddresses();
    EXPECT_TRUE(has(addresses, "host0", "192.168.90.2"));
    for (const auto& entry : addresses) EXPECT_EQ(entry.interface, "host0") << "counted " << entry.address;
    EXPECT_TRUE(NetworkInfo::isOnSameLAN("192.168.90.7"));
    EXPECT_FALSE(NetworkInfo::isOnSameLAN("172.17.0.2")) << "container links never count";
    EXPECT_FALSE(NetworkInfo::isOnSameLAN("10.77.3.9"));
    EXPECT_EQ(net::readPath(NetworkInfo::interfacePolicy()).interfaces,
              (std::vector<net::PathInterface>{{"host0", "wiredEthernet"}}));

    // A wired link comes up: it alone is the local network.
    mustRun(ns, "ip link add eth0 type veth peer name ethpeer && ip link set ethpeer up && "
                "ip addr add 192.168.91.2/24 dev eth0 && ip link set eth0 up");
    addresses = NetworkInfo::interfaceAddresses();
    EXPECT_TRUE(has(addresses, "eth0", "192.168.91.2"));
    EXPECT_FALSE(has(addresses, "host0", "192.168.90.2"));
    EXPECT_FALSE(NetworkInfo::isOnSameLAN("192.168.90.7"));
    mustRun(ns, "ip link del eth0");

    // Prefixes of the person's own: host0 counts only when they name it.
    net::LocalInterfacePolicy own;
    own.allowedPrefixes = {"en", "wl"};
    NetworkInfo::setInterfacePolicy(own);
    EXPECT_TRUE(NetworkInfo::interfaceAddresses().empty());
    own.allowedPrefixes = {"host"};
    NetworkInfo::setInterfacePolicy(own);
    EXPECT_TRUE(has(NetworkInfo::interfaceAddresses(), "host0", "192.168.90.2"));
    NetworkInfo::setInterfacePolicy({});
}

TEST(LocalNetwork, GatewaysAndHardwareAddressComeFromTheKernel) {
    QM_REQUIRE_NAMESPACES();
    test::NetNamespace ns("gw");
    ASSERT_TRUE(ns.ok());
    buildLan(ns);
    test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());

    EXPECT_EQ(NetworkInfo::defaultGateway(), std::nullopt);
    EXPECT_EQ(NetworkInfo::defaultIPv6Gateway(), std::nullopt);
    mustRun(ns, "ip route add default via 192.168.50.1");
    mustRun(ns, "sysctl -qw net.ipv6.conf.en0.disable_ipv6=0 && ip -6 route add default via fe80::1 dev en0");
    EXPECT_EQ(NetworkInfo::defaultGateway(), "192.168.50.1");
    EXPECT_EQ(NetworkInfo::defaultIPv6Gateway(), "fe80::1%en0");

    mustRun(ns, "ip link set en0 address 02:00:5e:10:00:01");
    EXPECT_EQ(NetworkInfo::hardwareAddress("en0"), "02:00:5e:10:00:01");
    EXPECT_EQ(NetworkInfo::hardwareAddress("qm0"), std::nullopt) << "a TUN has no link address";
    EXPECT_EQ(NetworkInfo::hardwareAddress("missing0"), std::nullopt);

    const auto path = net::readPath(NetworkInfo::interfacePolicy());
    EXPECT_EQ(path.status, "satisfied");
    EXPECT_EQ(path.interfaces, (std::vector<net::PathInterface>{{"en0", "wiredEthernet"}}));
    EXPECT_EQ(path.gateways, (std::vector<std::string>{"192.168.50.1", "fe80::1%en0"}));
}

TEST(LocalNetwork, KernelNoticesBecomeExactlyTheChangesThatMatter) {
    QM_REQUIRE_NAMESPACES();
    test::NetNamespace ns("chg");
    ASSERT_TRUE(ns.ok());
    buildLan(ns);
    test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    net::RouteWatcher watcher;
    ASSERT_TRUE(watcher.ok());

    NetworkChange detector;
    auto observe = [&] { return detector.isChange(net::readPath(NetworkInfo::interfacePolicy()), NetworkInfo::interfaceAddresses()); };
    EXPECT_FALSE(observe()) << "the first observation is never a change";
    EXPECT_EQ(net::readPath(NetworkInfo::interfacePolicy()).status, "unsatisfied");

    // Every notice within 2 s is one observation, as a path monitor makes them.
    auto changesAfter = [&](const std::string& command) {
        mustRun(ns, command);
        int changes = 0;
        const auto end = std::chrono::steady_clock::now() + 2s;
        bool noticed = false;
        while (std::chrono::steady_clock::now() < end) {
            if (!watcher.wait(100ms)) continue;
            noticed = true;
            if (observe()) ++changes;
        }
        EXPECT_TRUE(noticed) << command << ": the kernel said nothing";
        return changes;
    };
    EXPECT_EQ(changesAfter("ip addr add 192.168.50.8/24 dev en0"), 1);
    EXPECT_EQ(changesAfter("ip route add default via 192.168.50.1"), 1);
    EXPECT_EQ(changesAfter("sysctl -qw net.ipv6.conf.en0.disable_ipv6=0 && ip addr add fe80::1234/64 dev en0"), 0);
}

TEST(LocalNetwork, NoticesReadOnTheNetworkThreadsReachTheExecutorJoined) {
    QM_REQUIRE_NAMESPACES();
    test::NetNamespace ns("ntc");
    ASSERT_TRUE(ns.ok());
    buildLan(ns);
    test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());

    runtime::ManualExecutor executor;
    NetworkChange detector;
    int calls = 0, changes = 0;
    auto notices = NetworkNotices::start(executor, [&] {
        ++calls;
        EXPECT_TRUE(executor.isCurrent());
        // Read on the executor's thread, which is in the test's namespace.
        if (detector.isChange(net::readPath(NetworkInfo::interfacePolicy()), NetworkInfo::interfaceAddresses())) ++changes;
    });
    ASSERT_NE(notices, nullptr);
    detector.isChange(net::readPath(NetworkInfo::interfacePolicy()), NetworkInfo::interfaceAddresses());

    // One address brings several kernel notices (the address, its local and broadcast routes):
    // they reach the executor as calls that find exactly one change.
    mustRun(ns, "ip addr add 192.168.50.8/24 dev en0");
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end && changes == 0) {
        executor.runReady();
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    executor.runReady();
    EXPECT_EQ(changes, 1);
    EXPECT_GE(calls, 1);

    notices->stop();
    mustRun(ns, "ip addr add 192.168.50.9/24 dev en0");
    std::this_thread::sleep_for(300ms);
    const int callsBefore = calls;
    executor.runReady();
    EXPECT_EQ(calls, callsBefore) << "nothing after stop()";
}

}  // namespace
}  // namespace qm::reach
