#include "kit/runtime/task.h"

#include <vector>

namespace qm::runtime {

void CancelState::cancel() {
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    std::map<std::uint64_t, std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners.swap(listeners_);
    }
    for (auto& [id, listener] : listeners) listener();
}

std::uint64_t CancelState::onCancel(std::function<void()> listener) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled()) {
            const std::uint64_t id = nextId_++;
            listeners_.emplace(id, std::move(listener));
            return id;
        }
    }
    listener();
    return 0;
}

void CancelState::removeListener(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

TaskHandle spawn(Executor& executor, Task<void> task) {
    auto state = std::make_shared<CancelState>();
    auto handle = task.release();
    handle.promise().context = TaskContext{&executor, state};
    handle.promise().detached = true;
    executor.post([handle] { handle.resume(); });
    return TaskHandle(state);
}

// One wait of a sleeping task: whichever of the timer and the cancellation comes first
// resumes it (always as work on the executor); the other finds `settled` set and does nothing.
struct SleepFor::State {
    std::atomic<bool> settled{false};
    bool elapsed = false;
    TimerHandle timer;
    std::shared_ptr<CancelState> cancel;
    std::uint64_t cancelListener = 0;

    bool await(TaskContext& context, std::coroutine_handle<> handle,
               const std::function<TimerHandle(std::function<void()>)>& arm, const std::shared_ptr<State>& self) {
        if (context.cancel && context.cancel->cancelled()) return false;
        cancel = context.cancel;
        Executor* executor = context.executor;
        timer = arm([self, handle] {
            if (self->settled.exchange(true)) return;
            self->elapsed = true;
            handle.resume();
        });
        if (cancel) {
            cancelListener = cancel->onCancel([self, executor, handle] {
                if (self->settled.exchange(true)) return;
                self->timer.cancel();
                executor->post([handle] { handle.resume(); });
            });
        }
        return true;
    }

    bool finish() {
        if (cancel && cancelListener != 0) cancel->removeListener(cancelListener);
        return elapsed;
    }
};

bool SleepFor::start(TaskContext& context, std::coroutine_handle<> handle) {
    state = std::make_shared<State>();
    Executor* executor = context.executor;
    const Duration wait = delay;
    return state->await(
        context, handle, [executor, wait](std::function<void()> fire) { return executor->postAfter(wait, std::move(fire)); },
        state);
}

bool SleepFor::await_resume() { return state ? state->finish() : false; }

bool SleepUntilWall::start(TaskContext& context, std::coroutine_handle<> handle) {
    state = std::make_shared<SleepFor::State>();
    Executor* executor = context.executor;
    const WallTime when = date;
    return state->await(
        context, handle,
        [executor, when](std::function<void()> fire) { return executor->postAtWallTime(when, std::move(fire)); }, state);
}

bool SleepUntilWall::await_resume() { return state ? state->finish() : false; }

}  // namespace qm::runtime
