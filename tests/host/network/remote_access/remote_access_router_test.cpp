// Whole remote-access runs against a real router (miniupnpd in network namespaces) and real
// STUN servers beyond it. Needs root; skips with the reason otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "host/network/remote_access/remote_access.h"
#include "kit/runtime/manual_executor.h"
#include "platform/settings/settings_store.h"
#include "tests/support/miniupnpd_router.h"
#include "tests/support/test_env.h"

namespace qm::host {
namespace {

using test::MiniupnpdRouter;

// Joins a real network to an executor whose clock moves only by hand. A test calls QM_START,
// enters the client's namespace, builds its model there and then drives it with publish(),
// runUntil() and quit(). Network answers arrive in real time, while lease and renewal times pass
// only when the test calls advance().
class RemoteAccessRun : public ::testing::Test {
public:
    MiniupnpdRouter router;
    test::TempDir dir;
    settings::SettingsStore settings{dir.file("defaults.json")};
    runtime::ManualExecutor executor;
    // Guards lines, which the log hook writes and lastLine() reads.
    std::mutex logMutex;
    std::vector<std::string> lines;
    std::vector<test::ChildProcess> stunServers;

    // Returns an empty string when the router and both servers are up, otherwise the reason to
    // skip. Privileges and programs are checked before anything is started.
    std::string start(MiniupnpdRouter::Options options) {
        if (auto reason = test::namespaces_unavailable_reason(); !reason.empty()) return reason;
        for (const char* program : {"miniupnpd", "nft", "turnserver", "stund", "upnpc"})
            if (!test::find_program(program)) return std::string("needs ") + program + ", which is not installed";
        if (auto problem = router.start(options); !problem.empty()) return problem;
        router.internet().shell("ip addr add 11.22.33.3/24 dev $(ip -o -4 addr | awk '/11.22.33.2/ {print $2}')");
        // Becomes stunServers[0], on port 3478, and the one after it stunServers[1], on 19302. The
        // STUN test stops them by these positions.
        stunServers.push_back(router.internet().spawn(
            {"turnserver", "-n", "-L", "11.22.33.2", "-p", "3478", "--stun-only", "--no-tls", "--no-dtls", "--no-cli",
             "-l", "stdout", "--simple-log", "--pidfile", dir.file("turn.pid")},
            dir.file("turn.log")));
        stunServers.push_back(router.internet().spawn(
            {"stund", "-h", "11.22.33.2", "-a", "11.22.33.3", "-p", "19302", "-o", "19303"}, dir.file("stund.log")));
        // Waits up to about five seconds, 100 rounds of 50 ms, until both ports appear among the
        // listening UDP sockets, so no test asks a server that is not up yet.
        for (int i = 0; i < 100; ++i) {
            const auto listening = router.internet().run({"ss", "-Hlun"}).output;
            if (listening.find(":3478") != std::string::npos && listening.find(":19302") != std::string::npos) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "the STUN servers do not listen";
    }

    RemoteAccess::Environment environment(std::vector<reach::NetworkInfo::InterfaceAddress> addresses = {
                                              {"eth0", MiniupnpdRouter::client_ip, false}}) {
        RemoteAccess::Environment env;
        env.interfaceAddresses = [addresses] { return addresses; };
        // Looked up when the model asks, not when the environment is made, so the model has to run
        // inside the client's namespace to get the test router.
        env.defaultGateway = [] { return reach::NetworkInfo::defaultGateway(); };
        env.defaultIPv6Gateway = [] { return std::optional<std::string>(); };
        env.daemonPort = [] { return std::optional<std::uint16_t>(47200); };
        // The order counts: the STUN test expects 3478 to be asked before 19302.
        env.stunServers = {{"11.22.33.2", 3478}, {"11.22.33.2", 19302}};
        env.log = [this](std::string_view line) {
            std::lock_guard lock(logMutex);
            lines.emplace_back(line);
        };
        return env;
    }
    std::string lastLine() {
        std::lock_guard lock(logMutex);
        return lines.empty() ? "" : lines.back();
    }
    // Runs the executor until done() holds or the limit passes in real time. It does not move the
    // executor's clock, so anything that waits for a timer needs an advance() from the test.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Pauses only when nothing was ready, which leaves time for answers from the network
            // without spinning.
            if (executor.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::string chain() { return router.router().run({"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}).output; }
    static bool forwardsIn(const std::string& rules, const std::string& proto, int port,
                           const std::string& to = MiniupnpdRouter::client_ip) {
        const std::string p = std::to_string(port);
        return rules.find((proto == "tcp" ? "0x6" : "0x11") + std::string(" th dport ") + p + " dnat ip to " + to +
                          ":" + p) != std::string::npos;
    }
    bool forwards(const std::string& proto, int port, const std::string& to = MiniupnpdRouter::client_ip) {
        return forwardsIn(chain(), proto, port, to);
    }
    // Runs one refresh and waits for it to publish.
    bool publish(RemoteAccess& model) {
        int published = 0;
        model.onChange = [&] { ++published; };
        // Shared with the coroutine, which may still set it after a timeout has ended this call; a
        // plain local would be gone by then.
        auto done = std::make_shared<bool>(false);
        runtime::spawn(executor, [](RemoteAccess& m, std::shared_ptr<bool> done) -> runtime::Task<void> {
            co_await m.refresh();
            *done = true;
        }(model, done));
        const bool ok = runUntil([&] { return *done; });
        // The hook refers to the local counter and must not outlive it. This also removes a hook
        // the caller had set, so tests install their own after publish().
        model.onChange = nullptr;
        // Exactly one change counts as success; a refresh that publishes twice fails as well.
        return ok && published == 1;
    }
    // Lets the model release its mappings and says whether it finished within the limit. The
    // default limit is in real time, like that of runUntil().
    bool quit(RemoteAccess& model, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto done = std::make_shared<bool>(false);
        runtime::spawn(executor, [](RemoteAccess& m, std::shared_ptr<bool> done) -> runtime::Task<void> {
            co_await m.quit();
            *done = true;
        }(model, done));
        return runUntil([&] { return *done; }, limit);
    }
};

// A macro, because GTEST_SKIP returns from the function it stands in and so has to expand in the
// test body. It is variadic because the preprocessor splits Options{false, false} at its comma.
#define QM_START(...)                                         \
    do {                                                      \
        const auto problem = start(__VA_ARGS__);              \
        if (!problem.empty()) GTEST_SKIP() << problem;        \
    } while (0)

TEST_F(RemoteAccessRun, NATPMPMapsFourPortsAndQuitReleasesThem) {
    QM_START(MiniupnpdRouter::Options{});
    // Entered before the model exists, so that what the model opens belongs to the client's side
    // of the router.
    test::EnterNamespace inside(router.client());
    RemoteAccess model(executor, settings, 47020, false, environment());
    ASSERT_TRUE(publish(model));
    EXPECT_EQ(lastLine(), "remote access: reachable(\"router port 47020 (NAT-PMP), public address 11.22.33.1\")");
    EXPECT_TRUE(forwards("udp", 47200) && forwards("udp", 47021) && forwards("udp", 47022) && forwards("tcp", 47020))
        << chain();
    EXPECT_TRUE(model.reachableFromInternet());
    // The local address comes first and the public one second, both with the daemon's port 47200
    // from environment().
    EXPECT_EQ(model.meshEndpoints(), (std::vector<std::string>{"10.55.0.10:47200", "11.22.33.1:47200"}));
    EXPECT_EQ(model.sessionMeshEndpoint(), "11.22.33.1:47021");
    EXPECT_EQ(model.enrollmentEndpoint(), "11.22.33.1:47022");
    EXPECT_EQ(model.publicEndpoints(), std::vector<std::string>{"11.22.33.1:47021"});
    EXPECT_EQ(model.lifetimes(), (std::vector<std::uint32_t>{7200, 7200, 7200, 7200}));
    ASSERT_TRUE(quit(model));
    // No port rule at all may be left in the router's chain once quit() has finished.
    EXPECT_EQ(chain().find("dport"), std::string::npos) << chain();
}

TEST_F(RemoteAccessRun, WithoutNATPMPUPnPMapsFourPortsForTheAddressTowardsTheGateway) {
    // The first flag switches NAT-PMP, as RenewalRun shows, so only UPnP is left to make the
    // mappings.
    QM_START(MiniupnpdRouter::Options{false, false});
    // A container bridge listed first must not get the public ports.
    ASSERT_EQ(router.client().shell("ip link add docker0 type veth peer name docker0p && ip addr add 172.17.0.1/16 dev "
                                    "docker0 && ip link set docker0 up && ip link set docker0p up").exit_status,
              0);
    test::EnterNamespace inside(router.client());
    RemoteAccess model(executor, settings, 47020, false,
                       environment({{"docker0", "172.17.0.1", false}, {"eth0", MiniupnpdRouter::client_ip, false}}));
    ASSERT_TRUE(publish(model));
    EXPECT_EQ(lastLine(), "remote access: reachable(\"router port 47020 (UPnP), public address 11.22.33.1\")");
    const auto listed = router.listed();
    for (const char* mapping : {"UDP 47200->10.55.0.10:47200 'Quillmere'", "UDP 47021->10.55.0.10:47021 'Quillmere'",
                                "UDP 47022->10.55.0.10:47022 'Quillmere'", "TCP 47020->10.55.0.10:47020 'Quillmere'"})
        EXPECT_NE(listed.find(mapping), std::string::npos) << mapping << "\n" << listed;
    // The bridge was offered first in the address list, yet it must not appear in any mapping.
    EXPECT_EQ(listed.find("172.17.0.1"), std::string::npos);
    ASSERT_TRUE(quit(model));
    EXPECT_EQ(router.listed().find("Quillmere"), std::string::npos);
}

// Renewal asks again with the same request instead of releasing first, through NAT-PMP (true) or
// UPnP (false).
class RenewalRun : public RemoteAccessRun, public ::testing::WithParamInterface<bool> {};

TEST_P(RenewalRun, KeepsTheRulesInPlace) {
    const bool natpmp = GetParam();
    QM_START(MiniupnpdRouter::Options{natpmp, false});
    test::EnterNamespace inside(router.client());
    auto env = environment();
    // A lease of 20 seconds makes the renewal due after 10, which is how far the clock is moved
    // below.
    env.mappingLifetime = 20;
    RemoteAccess model(executor, settings, 47020, false, env);
    ASSERT_TRUE(publish(model));
    ASSERT_TRUE(forwards("tcp", 47020)) << chain();
    // The renewal falls due after half the shortest lease; while it runs the rules stay.
    int published = 0;
    // Set after publish(), which clears the hook on its way out, so only the renewal is counted.
    model.onChange = [&] { ++published; };
    executor.advance(std::chrono::seconds(10));
    // The rules are listed every 50 ms (one nft run each) while the renewal runs.
    bool alwaysThere = true;
    // Starting at the present moment makes the first call look at the rules at once.
    auto nextLook = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&] {
        if (std::chrono::steady_clock::now() >= nextLook) {
            const auto rules = chain();
            // Once a look has missed a rule the result stays false, even if the rule comes back
            // later.
            alwaysThere = alwaysThere && forwardsIn(rules, "udp", 47200) && forwardsIn(rules, "tcp", 47020);
            nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        }
        return published == 1;
    }));
    // One more look after the end, since the last steps of the renewal may fall between two of the
    // timed ones.
    const auto rulesAfter = chain();
    EXPECT_TRUE(alwaysThere && forwardsIn(rulesAfter, "udp", 47200) && forwardsIn(rulesAfter, "tcp", 47020)) << rulesAfter;
    EXPECT_TRUE(model.status().which == RemoteAccess::Status::Case::reachable) << model.status().description();
    // Still four: the renewed leases take the place of the old ones and are not added to them.
    EXPECT_EQ(model.leases().trackedCount(), 4u);
    ASSERT_TRUE(quit(model));
    EXPECT_EQ(chain().find("dport"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Router, RenewalRun, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "NATPMP" : "UPnP"; });

TEST_F(RemoteAccessRun, QuitEndsWithinItsCapWhenTheRouterFallsSilent) {
    QM_START(MiniupnpdRouter::Options{});
    test::EnterNamespace inside(router.client());
    RemoteAccess model(executor, settings, 47020, false, environment());
    ASSERT_TRUE(publish(model));
    // The mappings exist by now, so quit() has releases to send that will get no answer.
    ASSERT_TRUE(router.silence(""));
    const auto start = std::chrono::steady_clock::now();
    // Written out instead of calling the fixture's quit(), because the clock has to be moved after
    // quitting has been queued and before the wait for its end.
    auto done = std::make_shared<bool>(false);
    runtime::spawn(executor, [](RemoteAccess& m, std::shared_ptr<bool> done) -> runtime::Task<void> {
        co_await m.quit();
        *done = true;
    }(model, done));
    // Each release waits 2 s for its answer; the drain's cap is on the executor's clock.
    executor.advance(reach::RouterLeases::shutdownDrainCap);
    ASSERT_TRUE(runUntil([&] { return *done; }, std::chrono::seconds(10)));
    // Four releases waited for one after another, at 2 seconds each, would take 8 seconds and
    // break this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(RemoteAccessRun, TurningOffReleasesAndPublishesOff) {
    QM_START(MiniupnpdRouter::Options{});
    test::EnterNamespace inside(router.client());
    RemoteAccess model(executor, settings, 47020, false, environment());
    ASSERT_TRUE(publish(model));
    int published = 0;
    model.onChange = [&] { ++published; };
    // Nothing is awaited here: the release runs on the executor, and the single change that
    // follows is the sign that it has ended.
    model.setEnabled(false);
    ASSERT_TRUE(runUntil([&] { return published == 1; }));
    EXPECT_EQ(model.status().which, RemoteAccess::Status::Case::off);
    EXPECT_EQ(chain().find("dport"), std::string::npos) << chain();
    // Only the local address remains once the router's mappings are gone.
    EXPECT_EQ(model.endpoints(), (std::vector<reach::ReachableEndpoint>{
                                     {MiniupnpdRouter::client_ip, 47020, reach::ReachableEndpoint::Kind::lan}}));
    EXPECT_EQ(settings.boolean(RemoteAccess::enabledKey), false);
}

}  // namespace
}  // namespace qm::host

namespace qm::host {
namespace {

// Counts the router's forwarded STUN requests per port.
std::uint64_t forwardedTo(const MiniupnpdRouter& router, int port) {
    // Reads the number behind the marker. In "udp dport 3478 counter packets 2 bytes 96", stoull
    // stops at the space and returns 2. A port without a counter rule gives 0, the same as a rule
    // that has seen no packet.
    const auto listing = router.router().run({"nft", "list", "chain", "inet", "filter", "forward"}).output;
    const std::string marker = "udp dport " + std::to_string(port) + " counter packets ";
    const auto at = listing.find(marker);
    if (at == std::string::npos) return 0;
    return std::stoull(listing.substr(at + marker.size()));
}

TEST_F(RemoteAccessRun, STUNAsksTheFirstServerFirstAndTheSecondWhenItIsGone) {
    QM_START(MiniupnpdRouter::Options{});
    // The counters go in before the model sends anything. "insert" puts them at the head of the
    // chain, ahead of rules that might accept the packet first.
    for (int port : {3478, 19302})
        router.router().run({"nft", "insert rule inet filter forward udp dport " + std::to_string(port) + " counter"});
    test::EnterNamespace inside(router.client());
    auto env = environment();
    env.defaultGateway = [] { return std::optional<std::string>(); };  // no router mapping: STUN decides
    RemoteAccess model(executor, settings, 47020, false, env);
    ASSERT_TRUE(publish(model));
    EXPECT_EQ(forwardedTo(router, 3478), 1u);
    // The first server answered, so the second must not have been asked at all.
    EXPECT_EQ(forwardedTo(router, 19302), 0u);
    // A public STUN address without a session mapping: nothing is mapped, so local only.
    EXPECT_EQ(model.status().which, RemoteAccess::Status::Case::localOnly);

    stunServers[0].stop();
    ASSERT_TRUE(publish(model));
    // The silent server is tried first again. The check is "at least", since a request without an
    // answer may be sent more than once.
    EXPECT_GE(forwardedTo(router, 3478), 2u);
    EXPECT_EQ(forwardedTo(router, 19302), 1u);
    stunServers[1].stop();
    ASSERT_TRUE(publish(model));
    // With both servers gone the refresh still completes, and the status is compared together with
    // its reason.
    EXPECT_EQ(model.status(), (RemoteAccess::Status{RemoteAccess::Status::Case::localOnly,
                                                    std::string(reach::ReachabilityVerdict::noForwardReason)}));
}

}  // namespace
}  // namespace qm::host
