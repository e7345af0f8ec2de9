// The desktop's actions on their own thread: the caller never waits for the desktop, the actions
// are done in the order asked, and each reason for one not done is logged once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "host/wiring/action_runner.h"

namespace qm::host::services {
namespace {

using namespace std::chrono_literals;
using platform_desktop::DesktopAction;

// A desktop whose first action waits until the test lets it go; it has no overview.
class SlowDesktop final : public platform_desktop::DesktopActions {
public:
    explicit SlowDesktop(std::shared_future<void> go) : go_(std::move(go)) {}
    std::optional<std::string> perform(DesktopAction action) override {
        go_.wait();
        std::lock_guard lock(mutex);
        done.push_back(action);
        if (action == DesktopAction::overview) return std::string("this desktop has no overview");
        return std::nullopt;
    }
    std::mutex mutex;
    std::vector<DesktopAction> done;

private:
    std::shared_future<void> go_;
};

TEST(ActionWorker, TheCallerNeverWaitsAndTheActionsKeepTheirOrder) {
    std::promise<void> go;
    auto desktop = std::make_unique<SlowDesktop>(go.get_future().share());
    auto& seen = *desktop;
    std::mutex logged;
    std::vector<std::string> lines;
    ActionWorker worker(std::move(desktop), [&](std::string_view line) {
        std::lock_guard lock(logged);
        lines.emplace_back(line);
    });
    auto run = worker.runner();
    const auto start = std::chrono::steady_clock::now();
    using M = wire::MacAction;
    for (auto action : {M::lockScreen, M::nextSpace, M::missionControl, M::previousSpace, M::missionControl})
        EXPECT_EQ(run(action), std::nullopt);
    // An action no desktop has is answered at once.
    EXPECT_EQ(run(M::dictation), std::optional<std::string>("this desktop has no dictation"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the caller waited for the desktop";
    go.set_value();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(seen.mutex);
            if (seen.done.size() == 5) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.done, (std::vector<DesktopAction>{DesktopAction::lockScreen, DesktopAction::nextWorkspace,
                                                     DesktopAction::overview, DesktopAction::previousWorkspace,
                                                     DesktopAction::overview}));
    std::lock_guard logLock(logged);
    EXPECT_EQ(lines, std::vector<std::string>{"input: the action missionControl is not done here: this desktop has no overview"});
}

// Each action not done is answered to whoever asked for it, each time, with the reason; the log
// says it once.
TEST(ActionWorker, EachActionNotDoneIsAnsweredToItsAsker) {
    // Two askers' channels, never opened: only who they are counts.
    const auto one = std::make_shared<int>(1), two = std::make_shared<int>(2);
    const std::shared_ptr<channel::SecureChannel> first(one, nullptr), second(two, nullptr);
    const auto whose = [&](const ActionWorker::Asker& asker) {
        const auto same = [&](const auto& channel) { return !asker.owner_before(channel) && !channel.owner_before(asker); };
        return same(first) ? 1 : same(second) ? 2 : 0;
    };
    struct Heard {
        int asker;
        wire::MacAction action;
        std::string why;
        bool operator==(const Heard&) const = default;
    };
    std::promise<void> go;
    std::mutex heardLock;
    std::vector<Heard> heard;
    std::vector<std::string> lines;
    ActionWorker worker(
        std::make_unique<SlowDesktop>(go.get_future().share()),
        [&](std::string_view line) {
            std::lock_guard lock(heardLock);
            lines.emplace_back(line);
        },
        [&](const ActionWorker::Asker& asker, wire::MacAction action, const std::string& why) {
            std::lock_guard lock(heardLock);
            heard.push_back({whose(asker), action, why});
        });
    ActionWorker::Asker asking;
    auto run = worker.runner([&] { return asking; });
    using M = wire::MacAction;
    const std::pair<int, M> asked[] = {
        {1, M::missionControl}, {2, M::nextSpace}, {2, M::missionControl}, {0, M::missionControl}, {1, M::dictation}};
    for (const auto& [who, action] : asked) {
        asking = who == 1 ? ActionWorker::Asker(first) : who == 2 ? ActionWorker::Asker(second) : ActionWorker::Asker();
        run(action);
    }
    go.set_value();  // the desktop answers only now: dictation, which no desktop has, is answered first
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(heardLock);
            if (heard.size() >= 4) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(heardLock);
    const std::string none = "this desktop has no overview";
    EXPECT_EQ(heard, (std::vector<Heard>{{1, M::dictation, "this desktop has no dictation"},
                                         {1, M::missionControl, none},
                                         {2, M::missionControl, none},
                                         {0, M::missionControl, none}}));
    EXPECT_EQ(lines, std::vector<std::string>{"input: the action missionControl is not done here: " + none});
}

}  // namespace
}  // namespace qm::host::services
