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
#include <string>
#include <utility>
#include <vector>

#include "kit/coding/uuid.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/task.h"

namespace qm::reach {

class RouterLeases {
public:
    using Release = std::function<void()>;  // blocking, any thread, handles its own errors
    using Work = std::function<runtime::Task<void>(coding::Uuid revision)>;
    // Which tracked releases (by key) a cycle keeps instead of running: mappings it will renew in
    // place with the same request.
    using Keep = std::function<bool(const std::string& key)>;

    // The longest a drain waits for its releases: between cycles, and at quit.
    static constexpr runtime::Duration cycleDrainCap = std::chrono::seconds(10);
    static constexpr runtime::Duration shutdownDrainCap = std::chrono::seconds(4);

    explicit RouterLeases(runtime::Executor& executor);
    RouterLeases(const RouterLeases&) = delete;
    RouterLeases& operator=(const RouterLeases&) = delete;

    // Accepted in every state, also while shutdown() runs. A release with the key of one already
    // tracked replaces it (the same mapping, renewed).
    void track(Release release, std::string key = {});
    bool isCurrent(const coding::Uuid& revision) const { return !state_->stopped && revision == state_->revision; }
    bool stopped() const { return state_->stopped; }
    std::size_t trackedCount() const { return state_->releases.size(); }

    // Starts a cycle that waits for the previous one, drains the releases (but those `keep`
    // names) and runs `work`, unless a newer refresh or shutdown() came first; returns when that
    // cycle has ended (at once when stopped). shutdown() drains everything.
    runtime::Task<void> refresh(Work work, Keep keep = {});
    // Stops for good, waits for the running cycle, drains every release (capped) and returns.
    runtime::Task<void> shutdown();

private:
    struct Completion;
    struct State {
        runtime::Executor* executor = nullptr;
        coding::Uuid revision;
        bool stopped = false;
        std::shared_ptr<Completion> operation;
        std::vector<std::pair<std::string, Release>> releases;
    };

    static runtime::Task<void> runCycle(std::shared_ptr<State> state, std::shared_ptr<Completion> previous,
                                        coding::Uuid revision, Work work, Keep keep,
                                        std::shared_ptr<Completion> done);
    static runtime::Task<void> drain(std::shared_ptr<State> state, runtime::Duration cap, Keep keep);
    static runtime::Task<void> waitFor(std::shared_ptr<Completion> completion);

    std::shared_ptr<State> state_;
};

}  // namespace qm::reach
