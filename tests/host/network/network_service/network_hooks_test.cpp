// The host server's network handlers against a remote-access model of the test.
#include "network_service_fixture.h"

#include "host/network/network_service/network_hooks.h"

#include <sys/stat.h>

namespace qm::host::test {
namespace {

// Answers each query from a public field that the test sets, and records what it is told to adopt.
// Adoption also changes its choice, as later queries should see the new answer.
class FakeRemote final : public RemoteAccessSeam {
public:
    bool enabled() const override { return enabledValue; }
    bool reachableFromInternet() const override { return reachable; }
    std::vector<std::string> meshEndpoints() const override { return endpoints; }
    mesh::ServiceChoice service() const override { return choice; }
    void adoptServiceChoice(bool allowed, std::uint64_t at) override {
        adopted.emplace_back(allowed, at);
        // The answer's own time serves as the clock, so the fake needs none and the answer is not
        // dated ahead of it.
        choice.hear({allowed, at}, coding::Date::fromUnixSeconds(double(at)));
    }

    bool enabledValue = true, reachable = false;
    std::vector<std::string> endpoints;
    mesh::ServiceChoice choice;
    // A list and not just the latest value, so a second adoption of the same answer would be
    // noticed.
    std::vector<std::pair<bool, std::uint64_t>> adopted;
};

TEST_F(NetworkServiceFixture, HeardAnswersAreAdoptedWhenTheyWin) {
    auto& service = running();
    FakeRemote remote;
    std::vector<std::string> lines;
    const double now = 1'800'000'000;
    NetworkHooks hooks(service, &remote, [&](std::string_view line) { lines.emplace_back(line); },
                       [&] { return coding::Date::fromUnixSeconds(now); });
    // The last part of the test relies on this: there the answer arrives through the service and
    // not by a direct call to heardAnswer.
    hooks.install();
    struct Case {
        std::optional<mesh::ServiceAnswer> held;
        mesh::ServiceAnswer heard;
        // Empty when the heard answer must lose. Otherwise it is what the remote must be told,
        // which may carry another time than the one heard.
        std::optional<mesh::ServiceAnswer> adopted;
    };
    const std::uint64_t t = 1'700'000'000;
    // In the last case the answer is dated 90'000 s ahead, which is 25 hours and so past the limit
    // of a day (86'400 s). It still wins, but is adopted with the time of now.
    const Case cases[] = {
        {std::nullopt, {true, t}, mesh::ServiceAnswer{true, t}},
        {mesh::ServiceAnswer{true, t}, {false, t}, mesh::ServiceAnswer{false, t}},  // a refusal wins a tie
        {mesh::ServiceAnswer{false, t}, {true, t}, std::nullopt},
        {mesh::ServiceAnswer{true, t}, {true, t}, std::nullopt},
        {mesh::ServiceAnswer{true, t}, {true, t - 1}, std::nullopt},
        {mesh::ServiceAnswer{false, t}, {true, t + 1}, mesh::ServiceAnswer{true, t + 1}},
        // Dated more than a day ahead: taken as given now.
        {mesh::ServiceAnswer{true, t}, {false, std::uint64_t(now) + 90'000}, mesh::ServiceAnswer{false, std::uint64_t(now)}},
    };
    for (const auto& c : cases) {
        // Set anew for each case, because an adoption in the previous one has changed the fake's
        // choice.
        remote.choice = mesh::ServiceChoice{c.held, std::nullopt, false};
        remote.adopted.clear();
        lines.clear();
        const bool won = hooks.heardAnswer(c.heard.allowed, c.heard.at);
        EXPECT_EQ(won, c.adopted.has_value()) << c.heard.allowed << " " << c.heard.at;
        if (!c.adopted) {
            EXPECT_TRUE(remote.adopted.empty());
            EXPECT_TRUE(lines.empty());
            // Nothing more to check for a losing answer, and c.adopted must not be dereferenced
            // when it is empty.
            continue;
        }
        ASSERT_EQ(remote.adopted.size(), 1u);
        EXPECT_EQ(remote.adopted[0], std::make_pair(c.adopted->allowed, c.adopted->at));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string(NetworkHooks::heardLogPrefix) + (c.adopted->allowed ? "allowed" : "not allowed") + ")");
    }

    // Through the network service: a newer answer in "status.json" reaches the handler.
    remote.choice = mesh::ServiceChoice{mesh::ServiceAnswer{true, t}, std::nullopt, false};
    // The service compares a heard answer with its own copy of the choice before it calls the
    // handler, so both the service and the remote must hold the answer of t for t + 5 to win.
    service.setRelayChoice(remote.choice);
    // The last case of the table left a line here, which would upset the count below.
    lines.clear();
    auto s = status(*service.ownKey());
    s["service"] = {{"allowed", false}, {"at", t + 5}};
    writeStatus(s);
    service.refresh();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(NetworkHooks::heardLogPrefix) + "not allowed)");
}

TEST_F(NetworkServiceFixture, SyncCopiesRemoteAccessAndRepairsTheFileOnce) {
    auto& service = running();
    FakeRemote remote;
    // Remote access switched off is what the service calls home only, so the value arrives
    // inverted.
    remote.enabledValue = false;
    remote.reachable = true;
    remote.endpoints = {"203.0.113.9:47200"};
    remote.choice = mesh::ServiceChoice{mesh::ServiceAnswer{true, 100}, std::nullopt, false};
    NetworkHooks hooks(service, &remote, {}, {});
    hooks.syncNetworkService();
    EXPECT_TRUE(service.homeOnly());
    EXPECT_TRUE(service.reachableFromInternet());
    EXPECT_EQ(service.advertise(), remote.endpoints);
    EXPECT_EQ(service.relayChoice(), remote.choice);
    // Set once the first sync has compared the file with the settings. From then on a sync writes
    // only when a setting has changed.
    EXPECT_TRUE(service.repairedConfig());
    EXPECT_EQ(peersFile()["advertise"], nlohmann::json{"203.0.113.9:47200"});
    EXPECT_EQ(peersFile()["home_only"], true);

    // Later calls with nothing changed leave the file alone, even one that differs.
    writeText(serviceFile("peers.json"), "{}");
    hooks.syncNetworkService();
    EXPECT_EQ(readText(serviceFile("peers.json")), "{}");

    // The first call of a run rewrites a file that differs, even when no setting changed.
    auto& again = start();
    NetworkHooks fresh(again, &remote, {}, {});
    fresh.syncNetworkService();
    // Any field of a full configuration would do here to tell it from "{}".
    EXPECT_TRUE(peersFile().contains("listen_port"));

    // Without remote access there is nobody to adopt the answer, so it counts as not won.
    NetworkHooks without(again, nullptr, {}, {});
    EXPECT_FALSE(without.heardAnswer(false, 5));
}

TEST(NetworkHooks, OwnPhonesAreTheOwnDevicesThatDoNotExpire) {
    // "b" is an own device but expires, and "c" is not an own device; "a" alone meets both
    // conditions.
    EXPECT_EQ(NetworkHooks::ownPhones({{"a", true, false}, {"b", true, true}, {"c", false, false}}),
              std::set<std::string>{"a"});
}

}  // namespace
}  // namespace qm::host::test
