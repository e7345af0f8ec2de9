// Serialises the cycles of router mapping work and makes sure every mapping made is released
// again: before the next cycle maps anew, and at quit. The owner starts a cycle with refresh(),
// the cycle's work checks isCurrent() between its steps so that a superseded cycle stops early,
// and records with track() an action that undoes each mapping a router granted.
//
// Lives on one executor (the host's main executor): every call is made there and the cycles run
// there as tasks. Release actions block (a router exchange) and run on threads of their own, all
// of one drain at once; a drain waits for them up to a cap, so a router that never answers cannot
// hold up the next cycle or the quit for longer than that.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "kit/coding/uuid.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/task.h"

namespace qm::reach {

class RouterLeases {
public:
    using Release = std::function<void()>;  // blocking, any thread, handles its own errors
    using Work = std::function<runtime::Task<void>(coding::Uuid revision)>;

    // The longest a drain waits for its releases: between cycles, and at quit.
    static constexpr runtime::Duration cycleDrainCap = std::chrono::seconds(10);
    static constexpr runtime::Duration shutdownDrainCap = std::chrono::seconds(4);

    explicit RouterLeases(runtime::Executor& executor);
    RouterLeases(const RouterLeases&) = delete;
    RouterLeases& operator=(const RouterLeases&) = delete;

    // Accepted in every state, also while shutdown() runs.
    void track(Release release);
    bool isCurrent(const coding::Uuid& revision) const { return !state_->stopped && revision == state_->revision; }
    bool stopped() const { return state_->stopped; }
    std::size_t trackedCount() const { return state_->releases.size(); }

    // Starts a cycle that waits for the previous one, drains the releases and runs `work`, unless
    // a newer refresh or shutdown() came first; returns when that cycle has ended (at once when
    // stopped).
    runtime::Task<void> refresh(Work work);
    // Stops for good, waits for the running cycle, drains every release (capped) and returns.
    runtime::Task<void> shutdown();

private:
    struct Completion;
    struct State {
        runtime::Executor* executor = nullptr;
        coding::Uuid revision;
        bool stopped = false;
        std::shared_ptr<Completion> operation;
        std::vector<Release> releases;
    };

    static runtime::Task<void> runCycle(std::shared_ptr<State> state, std::shared_ptr<Completion> previous,
                                        coding::Uuid revision, Work work, std::shared_ptr<Completion> done);
    static runtime::Task<void> drain(std::shared_ptr<State> state, runtime::Duration cap);
    static runtime::Task<void> waitFor(std::shared_ptr<Completion> completion);

    std::shared_ptr<State> state_;
};

}  // namespace qm::reach
