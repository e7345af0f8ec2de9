#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/services/applications/app_catalog.h"
#include "host/services/control_requests/control_requests.h"
#include "host/services/lock/mac_lock.h"
#include "platform/input/recording_injector.h"
#include "kit/runtime/manual_executor.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;

platform_applications::DesktopApp app(const std::string& id, std::size_t iconBytes) {
    platform_applications::DesktopApp a;
    a.id = id;
    a.entry.name = id;
    a.entry.icon = std::to_string(iconBytes);
    return a;
}

struct Fixture {
    runtime::ManualExecutor main;
    std::vector<std::string> opened, logged;
    std::vector<std::optional<std::string>> passwordsAsked;
    RestartOutcome daemonAnswer{true, false, std::nullopt};
    AppCatalog catalog{[] {
        AppCatalogSources s;
        s.scan = [] { return std::vector{app("org.a", 30000), app("org.b", 30000), app("org.c", 10000)}; };
        s.icon = [](const platform_applications::DesktopApp& a, int) {
            return std::optional(std::vector<std::uint8_t>(std::stoul(a.entry.icon), static_cast<std::uint8_t>(a.id.back())));
        };
        s.now = [] { return runtime::ContinuousTime{}; };
        return s;
    }()};
    ControlRequests requests{main, catalog, [this](const std::string& id) { opened.push_back(id); },
                             [this](std::string_view line) { logged.emplace_back(line); },
                             [this](const std::optional<std::string>& password) {
                                 passwordsAsked.push_back(password);
                                 return daemonAnswer;
                             }};

    // Runs the main executor until the restart thread has posted its answer.
    void settle() {
        for (int i = 0; i < 200 && main.runReady() == 0; ++i) std::this_thread::sleep_for(5ms);
    }
};

TEST(ControlRequests, ListAppsSendsTheListThenMissingIconBatches) {
    Fixture f;
    std::vector<std::string> sent;
    std::vector<files::MacApp> apps;
    ControlReplies reply;
    reply.apps = [&](const std::vector<files::MacApp>& a) { sent.push_back("apps"); apps = a; };
    reply.appIcons = [&](const std::vector<files::AppIcon>& icons) { sent.push_back("icons " + std::to_string(icons.size())); };
    f.requests.listApps({}, reply);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "apps");
    std::vector<std::string> known;
    for (auto& a : apps) known.push_back(*a.iconHash);
    sent.clear();
    f.requests.listApps(known, reply);
    EXPECT_EQ(sent, std::vector<std::string>{"apps"});
    f.requests.launchApp("org.b");
    EXPECT_EQ(f.opened, std::vector<std::string>{"org.b"});
}

TEST(ControlRequests, RestartOnlyForPermanentPeersAndWhileStillAllowed) {
    Fixture f;
    std::vector<RestartOutcome> results;
    ControlReplies reply;
    reply.restartResult = [&](const RestartOutcome& o) { results.push_back(o); };

    // A device with a time limit, or without a trusted peer, never reaches the daemon.
    f.requests.restartMac({"Phone", false}, std::string("pw"), reply, [] { return true; });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], (RestartOutcome{false, false, std::string("Only devices paired without a time limit can restart this computer.")}));
    EXPECT_TRUE(f.passwordsAsked.empty());
    EXPECT_TRUE(f.logged.empty());

    f.daemonAnswer = {false, true, std::string("This computer didn't accept that password.")};
    f.requests.restartMac({"Phone", true}, std::string("pw"), reply, [] { return true; });
    f.settle();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1], f.daemonAnswer);
    EXPECT_EQ(f.passwordsAsked, (std::vector<std::optional<std::string>>{std::string("pw")}));
    EXPECT_EQ(f.logged, std::vector<std::string>{"restart from Phone: password needed"});

    // A device that lost control while the daemon answered hears nothing.
    std::atomic<bool> allowed{true};
    f.daemonAnswer = {true, false, std::nullopt};
    f.requests.restartMac({"Phone", true}, std::nullopt, reply, [&] { return allowed.exchange(false); });
    f.settle();
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(f.passwordsAsked.size(), 2u);

    f.requests.restartMac({"Laptop", true}, std::nullopt, reply, [] { return true; });
    f.settle();
    EXPECT_EQ(f.logged.back(), "restart from Laptop: restarting");
}

TEST(ControlRequests, UnlockAnswersLogsAndRefreshesTheVideoEitherWay) {
    Fixture f;
    platform_input::RecordingInjector keys;
    bool locked = true;
    MacLock lock(f.main, keys, [&] { return locked; });
    std::vector<std::string> events;
    ControlReplies reply;
    reply.unlockResult = [&](bool ok, const std::optional<std::string>& reason) {
        events.push_back(std::string(ok ? "ok" : "refused: ") + reason.value_or(""));
    };
    auto refresh = [&] { events.push_back("refresh"); };
    f.requests.unlock(lock, {"Phone", false}, "pw", reply, [] { return false; }, refresh);
    f.main.advance(10s);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(keys.calls.empty());

    f.requests.unlock(lock, {"Phone", false}, "pw", reply, [] { return true; }, refresh);
    f.main.advance(10s);
    EXPECT_EQ(events, (std::vector<std::string>{"refused: This computer is still locked. Check the password.", "refresh"}));
    EXPECT_EQ(f.logged.back(), "unlock from Phone: This computer is still locked. Check the password.");
    locked = false;
    f.requests.unlock(lock, {"Phone", false}, "pw", reply, [] { return true; }, refresh);
    f.main.runReady();
    EXPECT_EQ(events.back(), "refresh");
    EXPECT_EQ(events[events.size() - 2], "ok");
    EXPECT_EQ(f.logged.back(), "unlock from Phone: ok");
}

}  // namespace
}  // namespace qm::host
