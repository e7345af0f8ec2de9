#include "kit/router/router_leases.h"

#include <atomic>
#include <thread>

namespace qm::reach {

// The end of one cycle, awaited by the next cycle, by its refresh() caller and by shutdown().
// Touched on the executor only.
struct RouterLeases::Completion {
    bool done = false;
    std::vector<std::function<void()>> waiters;

    void finish() {
        done = true;
        auto waiting = std::move(waiters);
        for (auto& w : waiting) w();
    }
    void onDone(std::function<void()> f) {
        if (done) f();
        else waiters.push_back(std::move(f));
    }
};

RouterLeases::RouterLeases(runtime::Executor& executor) : state_(std::make_shared<State>()) {
    state_->executor = &executor;
    state_->revision = coding::Uuid::random();
}

void RouterLeases::track(Release release, std::string key) {
    if (!key.empty()) {
        for (auto& [k, r] : state_->releases) {
            if (k == key) {
                r = std::move(release);
                return;
            }
        }
    }
    state_->releases.emplace_back(std::move(key), std::move(release));
}

runtime::Task<void> RouterLeases::waitFor(std::shared_ptr<Completion> completion) {
    if (!completion || completion->done) co_return;
    // Named awaiters: temporaries inside a co_await expression are not safe with every compiler.
    std::function<void(std::function<void(bool)>)> start = [completion](std::function<void(bool)> reply) {
        completion->onDone([reply] { reply(true); });
    };
    auto awaiter = runtime::awaitCallback<bool>(std::move(start));
    (void)co_await awaiter;
}

runtime::Task<void> RouterLeases::drain(std::shared_ptr<State> state, runtime::Duration cap, Keep keep) {
    std::vector<Release> taken;
    std::vector<std::pair<std::string, Release>> kept;
    for (auto& entry : state->releases) {
        if (keep && !entry.first.empty() && keep(entry.first)) kept.push_back(std::move(entry));
        else taken.push_back(std::move(entry.second));
    }
    state->releases = std::move(kept);
    if (taken.empty()) co_return;
    runtime::Executor* executor = state->executor;
    auto actions = std::make_shared<std::vector<Release>>(std::move(taken));
    std::function<void(std::function<void(bool)>)> start = [actions, executor, cap](std::function<void(bool)> reply) {
        auto left = std::make_shared<std::atomic<std::size_t>>(actions->size());
        for (auto& release : *actions) {
            std::thread([release, left, reply] {
                release();
                if (left->fetch_sub(1) == 1) reply(true);
            }).detach();
        }
        executor->postAfter(cap, [reply] { reply(false); });
    };
    auto awaiter = runtime::awaitCallback<bool>(std::move(start));
    (void)co_await awaiter;
}

runtime::Task<void> RouterLeases::runCycle(std::shared_ptr<State> state, std::shared_ptr<Completion> previous,
                                           coding::Uuid revision, Work work, Keep keep,
                                           std::shared_ptr<Completion> done) {
    // Tasks are named before they are awaited: temporaries inside a co_await expression are not
    // safe with every compiler.
    auto waiting = waitFor(previous);
    co_await std::move(waiting);
    if (!state->stopped && state->revision == revision) {
        auto draining = drain(state, cycleDrainCap, std::move(keep));
        co_await std::move(draining);
    }
    if (!state->stopped && state->revision == revision) {
        auto working = work(revision);
        co_await std::move(working);
    }
    done->finish();
}

runtime::Task<void> RouterLeases::refresh(Work work, Keep keep) {
    auto state = state_;
    if (state->stopped) co_return;
    const coding::Uuid revision = coding::Uuid::random();
    state->revision = revision;
    auto previous = state->operation;
    auto done = std::make_shared<Completion>();
    state->operation = done;
    runtime::spawn(*state->executor, runCycle(state, previous, revision, std::move(work), std::move(keep), done));
    auto waiting = waitFor(done);
    co_await std::move(waiting);
    if (!state->stopped && state->revision == revision) state->operation.reset();
}

runtime::Task<void> RouterLeases::shutdown() {
    auto state = state_;
    state->stopped = true;
    auto waiting = waitFor(state->operation);
    co_await std::move(waiting);
    auto draining = drain(state, shutdownDrainCap, {});
    co_await std::move(draining);
}

}  // namespace qm::reach
