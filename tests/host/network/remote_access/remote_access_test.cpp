#include "host/network/remote_access/remote_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "kit/router/reachability_verdict.h"
#include "kit/runtime/manual_executor.h"
#include "platform/settings/settings_store.h"
#include "tests/support/test_env.h"

namespace qm::host {
namespace {

using reach::ReachableEndpoint;
using Kind = ReachableEndpoint::Kind;

class FakePower : public PowerAssertions {
public:
    std::uint32_t create(Kind kind, std::string_view name) override {
        created.emplace_back(kind, std::string(name));
        return next++;
    }
    void release(std::uint32_t id) override { released.push_back(id); }
    std::vector<std::pair<Kind, std::string>> created;
    std::vector<std::uint32_t> released;
    std::uint32_t next = 7;
};

class RemoteAccessModel : public ::testing::Test {
public:
    test::TempDir dir;
    settings::SettingsStore settings{dir.file("defaults.json")};
    runtime::ManualExecutor executor;
    std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
    std::mutex logMutex;
    std::vector<std::string> lines;

    RemoteAccess::Environment environment() {
        RemoteAccess::Environment env;
        env.interfaceAddresses = [] {
            return std::vector<reach::NetworkInfo::InterfaceAddress>{
                {"eth0", "192.168.1.20", false}, {"eth0", "2001:db8::20", true}, {"eth0", "fe80::1", true}};
        };
        env.defaultGateway = [] { return std::optional<std::string>(); };
        env.defaultIPv6Gateway = [] { return std::optional<std::string>(); };
        env.hardwareAddress = [](std::string_view) { return std::optional<std::string>("aa:bb:cc:dd:ee:ff"); };
        env.wakeInterface = [] { return std::optional<std::string>("eth0"); };
        env.daemonPort = [] { return std::optional<std::uint16_t>(47300); };
        env.log = [this](std::string_view line) {
            std::lock_guard lock(logMutex);
            lines.emplace_back(line);
        };
        env.power = power;
        return env;
    }
    bool runUntil(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            if (executor.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

TEST_F(RemoteAccessModel, FreshInstallationAndSettings) {
    RemoteAccess model(executor, settings, 47020, false, environment());
    EXPECT_TRUE(model.enabled());
    EXPECT_FALSE(model.keepAwakeForRemote());
    EXPECT_TRUE(model.relayForOtherMacs());
    EXPECT_EQ(model.standingAssertion(), 0u);
    EXPECT_EQ(model.status(), (RemoteAccess::Status{RemoteAccess::Status::Case::checking, {}}));
    EXPECT_EQ(model.wakeMAC(), "aa:bb:cc:dd:ee:ff");
    EXPECT_FALSE(settings.boolean(RemoteAccess::enabledKey));  // creation writes nothing

    // A stored false counts as a value; test-host mode starts off whatever is stored.
    settings.set(RemoteAccess::enabledKey, false);
    settings.set(RemoteAccess::relayForOtherMacsKey, false);
    RemoteAccess stored(executor, settings, 47020, false, environment());
    EXPECT_FALSE(stored.enabled());
    EXPECT_FALSE(stored.relayForOtherMacs());
    settings.set(RemoteAccess::enabledKey, true);
    settings.set(RemoteAccess::keepAwakeKey, true);
    RemoteAccess testHost(executor, settings, 47020, true, environment());
    EXPECT_FALSE(testHost.enabled());
    EXPECT_FALSE(testHost.keepAwakeForRemote());
    EXPECT_EQ(testHost.standingAssertion(), 0u);
}

TEST_F(RemoteAccessModel, StunServersComeFromTheSettings) {
    using Server = reach::STUN::Server;
    using Servers = std::vector<Server>;
    const auto from = [&] { return RemoteAccess::Environment::stunServersFrom(settings); };
    // Without a list: the built-in pair, each host name its own setting.
    EXPECT_EQ(from(), (Servers{{"stun.quillmere.app", 3478}, {"stun2.quillmere.app", 19302}}));
    settings.set(reach::STUN::firstServerSetting, "stun.example.net");
    EXPECT_EQ(from(), (Servers{{"stun.example.net", 3478}, {"stun2.quillmere.app", 19302}}));

    // A list replaces them, in its order; an empty one asks no server at all.
    settings.set(RemoteAccess::Environment::stunServersSetting, settings::Value::Array{});
    EXPECT_EQ(from(), Servers{});
    settings.set(RemoteAccess::Environment::stunServersSetting,
                 settings::Value::Array{"10.0.0.2:3478", "[fd00::2]:19302", "stun.lan:1", "host:65535"});
    EXPECT_EQ(from(), (Servers{{"10.0.0.2", 3478}, {"fd00::2", 19302}, {"stun.lan", 1}, {"host", 65535}}));

    // Entries that do not read are left out, the rest stay.
    const std::vector<std::string> bad = {"10.0.0.2",  "10.0.0.2:",   ":3478",       "10.0.0.2:0",  "10.0.0.2:65536",
                                          "h:+1",      "h:1x",         "h: 1",        "fd00::2:3478", "[]:3478",
                                          "h:999999"};
    for (const auto& text : bad) {
        settings.set(RemoteAccess::Environment::stunServersSetting, settings::Value::Array{text, "ok:7"});
        EXPECT_EQ(from(), (Servers{{"ok", 7}})) << text;
    }
    settings.set(RemoteAccess::Environment::stunServersSetting, settings::Value::Array{true, std::int64_t{3478}, "ok:7"});
    EXPECT_EQ(from(), (Servers{{"ok", 7}}));
}

TEST_F(RemoteAccessModel, AssertionsFollowTheSettingsAndSessions) {
    settings.set(RemoteAccess::enabledKey, false);
    RemoteAccess model(executor, settings, 47020, false, environment());
    model.setKeepAwakeForRemote(true);
    EXPECT_EQ(model.standingAssertion(), 0u);
    model.setEnabled(true);
    ASSERT_EQ(power->created.size(), 1u);
    EXPECT_EQ(power->created[0],
              std::pair(PowerAssertions::Kind::preventIdleSystemSleep, std::string("Quillmere: reachable from anywhere")));
    EXPECT_NE(model.standingAssertion(), 0u);
    const auto held = model.standingAssertion();
    model.setEnabled(false);
    EXPECT_EQ(model.standingAssertion(), 0u);
    EXPECT_EQ(power->released, std::vector<std::uint32_t>{held});

    model.setRemoteSessionActive(true);
    model.setRemoteSessionActive(true);
    EXPECT_EQ(power->created.size(), 2u);
    EXPECT_EQ(power->created[1].second, "Quillmere remote session");
    model.setRemoteSessionActive(false);
    EXPECT_EQ(model.sleepAssertion(), 0u);
    EXPECT_EQ(power->released.size(), 2u);
    ASSERT_TRUE(runUntil([&] { return model.status().which == RemoteAccess::Status::Case::off; }));
}

TEST_F(RemoteAccessModel, ServiceChoiceIsSavedOnlyWhenItChanges) {
    RemoteAccess model(executor, settings, 47020, false, environment());
    int changes = 0;
    model.onChange = [&] { ++changes; };
    model.adoptServiceChoice({true, 1});  // undated: ignored
    EXPECT_FALSE(model.service().person);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(settings.data(mesh::ServiceChoice::settingKey));

    model.adoptServiceChoice({false, 1000});
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(settings.data(mesh::ServiceChoice::settingKey));
    EXPECT_EQ(settings.boolean(mesh::ServiceChoice::legacySettingKey), false);
    model.adoptServiceChoice({true, 1000});  // an allowance does not beat a refusal of the same second
    EXPECT_FALSE(model.service().person->allowed);
    EXPECT_EQ(changes, 1);
    model.adoptServiceChoice({true, 2000});
    EXPECT_TRUE(model.hostedRelayAllowed());
    model.adoptServiceChoice({false, 2000});  // a refusal beats an allowance of the same second
    EXPECT_FALSE(model.hostedRelayAllowed());
    EXPECT_EQ(changes, 3);
}

TEST_F(RemoteAccessModel, OffRunListsOnlyTheLocalAddresses) {
    settings.set(RemoteAccess::enabledKey, false);
    RemoteAccess model(executor, settings, 47020, false, environment());
    int changes = 0;
    model.onChange = [&] { ++changes; };
    runtime::spawn(executor, model.refresh());
    ASSERT_TRUE(runUntil([&] { return changes == 1; }));
    EXPECT_EQ(model.status(), (RemoteAccess::Status{RemoteAccess::Status::Case::off, {}}));
    EXPECT_EQ(model.endpoints(), (std::vector<ReachableEndpoint>{{"192.168.1.20", 47020, Kind::lan}}));
    EXPECT_EQ(model.meshEndpoints(), std::vector<std::string>{"192.168.1.20:47300"});
    EXPECT_FALSE(model.reachableFromInternet());
    EXPECT_TRUE(model.publicEndpoints().empty());
    EXPECT_EQ(model.leases().trackedCount(), 0u);
}

TEST_F(RemoteAccessModel, NoGatewayStillJudgesIPv6) {
    RemoteAccess model(executor, settings, 47020, false, environment());
    int changes = 0;
    model.onChange = [&] { ++changes; };
    runtime::spawn(executor, model.refresh());
    ASSERT_TRUE(runUntil([&] { return changes == 1; }));
    EXPECT_EQ(model.status().description(),
              "reachable(\"IPv6 (1 address); works if your router allows incoming IPv6\")");
    EXPECT_EQ(model.endpoints(), (std::vector<ReachableEndpoint>{{"192.168.1.20", 47020, Kind::lan},
                                                                 {"2001:db8::20", 47020, Kind::ipv6}}));
    EXPECT_EQ(model.meshEndpoints(), (std::vector<std::string>{"192.168.1.20:47300", "[2001:db8::20]:47300"}));
    EXPECT_TRUE(model.reachableFromInternet());
    EXPECT_TRUE(model.lifetimes().empty());
    std::lock_guard lock(logMutex);
    EXPECT_EQ(lines.back(), "remote access: reachable(\"IPv6 (1 address); works if your router allows incoming IPv6\")");
}

// With no network at all (only loopback, no gateway) the reason says so, not that a router
// refused a port forward: no router was there to ask.
TEST_F(RemoteAccessModel, NoNetworkAtAllIsSaidSo) {
    auto env = environment();
    env.interfaceAddresses = [] {
        return std::vector<reach::NetworkInfo::InterfaceAddress>{{"lo", "127.0.0.1", false}, {"lo", "::1", true}};
    };
    env.stunServers = {};
    RemoteAccess model(executor, settings, 47020, false, env);
    int changes = 0;
    model.onChange = [&] { ++changes; };
    runtime::spawn(executor, model.refresh());
    ASSERT_TRUE(runUntil([&] { return changes == 1; }));
    EXPECT_EQ(model.status(), (RemoteAccess::Status{RemoteAccess::Status::Case::localOnly,
                                                    std::string(reach::ReachabilityVerdict::noNetworkReason)}));
}

}  // namespace
}  // namespace qm::host
