// The port mapper against a scripted router: what it asks for and when, renewals, failures said
// once per kind, giving mappings back, the engine's mapped candidate and the status it reports.
#include <gtest/gtest.h>

#include <deque>

#include "daemon/net/port_mapper.h"
#include "tests/daemon/net/workers.h"
#include "tests/daemon/node/fake_node.h"

namespace quillmere_net::daemon {
namespace {

using std::chrono::seconds;

struct ScriptedRouter {
    std::deque<portmap::MapResult> outcomes;
    std::vector<std::optional<portmap::Lease>> asked_with;
    std::vector<portmap::Endpoint> asked_for;
    std::vector<portmap::Lease> released;
    std::optional<portmap::Ipv4> local = portmap::Ipv4{192, 168, 1, 20};

    PortMapper::Router router() {
        return {[this](const portmap::Router&, const portmap::Endpoint& l, const std::optional<portmap::Lease>& lease) {
                    asked_for.push_back(l);
                    asked_with.push_back(lease);
                    if (outcomes.empty()) return portmap::MapResult{portmap::Failure::no_answer};
                    auto r = outcomes.front();
                    outcomes.pop_front();
                    return r;
                },
                [this](const portmap::Lease& l) { released.push_back(l); },
                [this](const portmap::Ipv4&) { return local; }};
    }
};

portmap::Lease lease(std::uint16_t external_port, std::uint32_t lifetime, portmap::Method m = portmap::Method::pcp) {
    portmap::Lease l;
    l.method = m;
    l.lifetime = lifetime;
    l.local = {{192, 168, 1, 20}, 47200};
    l.external = {{11, 22, 33, 1}, external_port};
    return l;
}

struct Fixture {
    ScriptedRouter script;
    test::HeldWorkers workers;
    PortMapper mapper{script.router(), workers.spawn()};
    test::FakeNode node;
    DaemonConfig config;
    Instant t{};

    Fixture() {
        config.map_port = true;
        config.router = "192.168.1.1";
    }
    // One step at `t`, then the workers it started run (their outcomes arrive at the next step).
    std::optional<std::string> step(seconds later = seconds(0)) {
        t += later;
        auto text = mapper.attach_at(node, config, t);
        workers.run_all();
        return text;
    }
};

TEST(DaemonPortMapper, MapsRenewsAndTellsTheEngine) {
    Fixture f;
    f.script.outcomes = {lease(5000, 7200), lease(5000, 7200), lease(6000, 60)};
    EXPECT_FALSE(f.step());
    EXPECT_EQ(f.workers.started, 1);
    EXPECT_EQ(f.script.asked_for[0], (portmap::Endpoint{{192, 168, 1, 20}, 47200}));
    EXPECT_FALSE(f.script.asked_with[0]);
    EXPECT_FALSE(f.mapper.status());

    EXPECT_EQ(f.step(seconds(1)), "the router forwards UDP 47200 to this computer from 11.22.33.1:5000 (PCP)");
    EXPECT_EQ(f.mapper.status(), (RouterStatus{portmap::Method::pcp, "11.22.33.1:5000", std::nullopt}));
    ASSERT_EQ(f.node.mapped.size(), 1u);
    EXPECT_EQ(f.node.mapped[0].text(), "11.22.33.1:5000");

    // A lifetime of 7200 s is renewed after 900 s, with the lease in force.
    EXPECT_FALSE(f.step(seconds(899)));
    EXPECT_EQ(f.workers.started, 1);
    EXPECT_FALSE(f.step(seconds(1)));
    EXPECT_EQ(f.workers.started, 2);
    EXPECT_EQ(f.script.asked_with[1], lease(5000, 7200));
    EXPECT_FALSE(f.step(seconds(1)));  // the same address and method: nothing to say
    EXPECT_EQ(f.node.mapped_sets, 1);

    // The next renewal brings another external port: the old mapping goes back.
    f.step(seconds(900));
    EXPECT_EQ(f.step(seconds(1)), "the router forwards UDP 47200 to this computer from 11.22.33.1:6000 (PCP)");
    ASSERT_EQ(f.script.released.size(), 1u);
    EXPECT_EQ(f.script.released[0].external.port, 5000);
    EXPECT_EQ(f.node.mapped[0].port, 6000);
    // ... and a lifetime of 60 s is renewed after 30 s.
    f.script.outcomes = {lease(6000, 20)};
    f.step(seconds(29));
    EXPECT_EQ(f.script.asked_for.size(), 3u);
    f.step(seconds(1));
    EXPECT_EQ(f.script.asked_for.size(), 4u);
    f.step(seconds(1));
    f.script.outcomes = {lease(6000, 20)};
    f.step(seconds(9));
    EXPECT_EQ(f.script.asked_for.size(), 4u);
    f.step(seconds(1));  // 20 s lifetime: renewed after 10 s
    EXPECT_EQ(f.script.asked_for.size(), 5u);
}

TEST(DaemonPortMapper, FailuresAreSaidOncePerKindAndRetriedAfterTenMinutes) {
    Fixture f;
    f.script.outcomes = {portmap::Failure::no_answer, portmap::Failure::no_answer, portmap::Failure::refused};
    f.step();
    EXPECT_EQ(f.step(seconds(1)), "no port forwarded by the router: the router didn't answer NAT-PMP, PCP or UPnP");
    EXPECT_EQ(f.mapper.status(), (RouterStatus{std::nullopt, std::nullopt, portmap::Failure::no_answer}));
    f.step(seconds(599));
    EXPECT_EQ(f.workers.started, 1);
    EXPECT_FALSE(f.step(seconds(1)));
    EXPECT_EQ(f.workers.started, 2);
    EXPECT_FALSE(f.step(seconds(1)));  // the same kind again: said once
    f.step(seconds(600));
    EXPECT_EQ(f.step(seconds(1)), "no port forwarded by the router: the router wouldn't forward a port");

    // A failure after a lease gives the lease back and is always said.
    Fixture g;
    g.script.outcomes = {lease(5000, 7200), portmap::Failure::refused};
    g.step();
    g.step(seconds(1));
    g.step(seconds(900));
    EXPECT_EQ(g.step(seconds(1)), "no port forwarded by the router: the router wouldn't forward a port");
    EXPECT_EQ(g.script.released.size(), 1u);
    EXPECT_TRUE(g.node.mapped.empty());
    EXPECT_EQ(g.mapper.status(), (RouterStatus{std::nullopt, std::nullopt, portmap::Failure::refused}));
}

TEST(DaemonPortMapper, NothingWithoutARouterOrAPort) {
    Fixture f;
    f.config.router.reset();
    f.step();
    f.step(seconds(20));
    EXPECT_EQ(f.workers.started, 0);
    EXPECT_FALSE(f.mapper.status());

    Fixture g;
    g.config.router = "not an address";
    g.step();
    EXPECT_EQ(g.workers.started, 0);

    Fixture h;
    h.script.outcomes = {portmap::Failure::no_answer};
    h.node.v4_socket.reset();  // no socket, no port
    h.step();
    h.script.local.reset();
    h.node.v4_socket = json::SocketAddress{false, {}, 47200};
    h.step(seconds(10));  // no local address towards the router
    EXPECT_EQ(h.workers.started, 0);
    h.node.v4_socket.reset();
    h.node.v6_socket = json::SocketAddress{true, {}, 47300};
    h.script.local = portmap::Ipv4{192, 168, 1, 20};
    h.step(seconds(10));  // the IPv6 socket's port when there is no IPv4 socket
    ASSERT_EQ(h.workers.started, 1);
    EXPECT_EQ(h.script.asked_for[0].port, 47300);
}

TEST(DaemonPortMapper, LooksAtTheWantedMappingEveryTenSeconds) {
    Fixture f;
    f.script.outcomes = {lease(5000, 7200), lease(5001, 7200)};
    f.step();
    f.step(seconds(1));
    f.node.v4_socket = json::SocketAddress{false, {}, 47201};
    EXPECT_FALSE(f.step(seconds(5)));  // less than 10 s after the last look
    EXPECT_EQ(f.workers.started, 1);
    EXPECT_EQ(f.step(seconds(4)), "asks the router again: the network or the port changed");
    EXPECT_EQ(f.script.released.size(), 1u);
    ASSERT_EQ(f.script.asked_for.size(), 2u);
    EXPECT_EQ(f.script.asked_for[1].port, 47201);
    EXPECT_FALSE(f.script.asked_with[1]);

    // An outcome for a mapping no longer wanted is dropped and its lease given back.
    Fixture g;
    g.script.outcomes = {lease(5000, 7200)};
    g.t += seconds(0);
    g.mapper.attach_at(g.node, g.config, g.t);  // request started, worker held
    g.config.router = "192.168.1.254";
    g.t += seconds(10);
    g.mapper.attach_at(g.node, g.config, g.t);  // the wanted mapping changes while in flight
    g.workers.run_all();
    g.t += seconds(1);
    EXPECT_FALSE(g.mapper.attach_at(g.node, g.config, g.t));
    g.workers.run_all();
    EXPECT_FALSE(g.mapper.lease());
    EXPECT_EQ(g.script.released.size(), 1u);
}

TEST(DaemonPortMapper, TurningMappingOffGivesTheLeaseBack) {
    Fixture f;
    f.script.outcomes = {lease(5000, 7200)};
    f.step();
    f.step(seconds(1));
    f.config.map_port = false;
    EXPECT_EQ(f.step(seconds(1)), "no longer asks the router to forward its port");
    EXPECT_EQ(f.script.released.size(), 1u);
    EXPECT_FALSE(f.mapper.status());
    EXPECT_TRUE(f.node.mapped.empty());
    EXPECT_FALSE(f.step(seconds(1)));

    Fixture g;
    g.config.home_only = true;
    g.step();
    EXPECT_EQ(g.workers.started, 0);
}

TEST(DaemonPortMapper, StopReleasesOnTheCallingThread) {
    Fixture f;
    f.script.outcomes = {lease(5000, 7200), lease(5000, 7200)};
    f.step();
    f.step(seconds(1));
    f.step(seconds(900));  // a renewal in flight, its outcome already sent
    f.mapper.stop();
    EXPECT_EQ(f.script.released.size(), 2u);
    EXPECT_FALSE(f.mapper.lease());
    EXPECT_EQ(f.workers.waiting.size(), 0u);

    // A request whose worker never answers is waited for at most 5 seconds (here: the channel
    // closes at once because the held worker is dropped).
    Fixture g;
    g.mapper.attach_at(g.node, g.config, g.t);
    g.workers.waiting.clear();
    g.mapper.stop();
    EXPECT_TRUE(g.script.released.empty());
}

}  // namespace
}  // namespace quillmere_net::daemon
