// A small coroutine task for work on an executor: `Task<T>` is started by spawn() or by being
// awaited from another task, always resumes on its executor, and shares its cancellation with
// the tasks it awaits. Cancelling does not stop a task by force: its pending sleep or callback
// wait ends at once with a "cancelled" answer, and the task decides what to do (usually return).
// Tasks, their awaits and their continuations run on the executor's thread; TaskHandle::cancel
// may be called from any thread. Exceptions leaving a task reach its awaiter; one leaving a
// spawned task ends the process, as one leaving a thread would.
#pragma once

#include "kit/runtime/executor.h"

#include <coroutine>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qm::runtime {

// The cancellation shared by one spawned task and everything it awaits. Any thread.
class CancelState {
public:
    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Calls `listener` once on cancel (at once, on this thread, when already cancelled). The id
    // removes it; 0 when it was called at once.
    std::uint64_t onCancel(std::function<void()> listener);
    void removeListener(std::uint64_t id);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::function<void()>> listeners_;
};

// What every task's promise carries: where it runs and how it is cancelled.
struct TaskContext {
    Executor* executor = nullptr;
    std::shared_ptr<CancelState> cancel;
};

namespace detail {

struct PromiseBase {
    TaskContext context;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    bool detached = false;

    std::suspend_always initial_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            PromiseBase& promise = self.promise();
            if (promise.continuation) return promise.continuation;
            if (promise.detached) {
                if (promise.error) std::terminate();
                self.destroy();
            }
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    template <class U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    void return_void() {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// Awaitables find the running task's context through the promise they suspend.
template <class P>
TaskContext& contextOf(std::coroutine_handle<P> handle) {
    return static_cast<PromiseBase&>(handle.promise()).context;
}

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::Promise<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        Handle child;
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            child.promise().context = detail::contextOf(parent);
            child.promise().continuation = parent;
            return child;
        }
        T await_resume() { return child.promise().take(); }
    };
    // Awaiting a task runs it with the awaiting task's executor and cancellation.
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

    // For spawn(): hands the frame over; it destroys itself when it ends.
    Handle release() { return std::exchange(handle_, {}); }

private:
    explicit Task(Handle handle) : handle_(handle) {}
    Handle handle_;
};

// A spawned task: cancel it, or ask whether it has been cancelled. Copies share the task;
// dropping them leaves it running.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
    void cancel() const {
        if (state_) state_->cancel();
    }
    bool cancelled() const { return state_ && state_->cancelled(); }

private:
    std::shared_ptr<CancelState> state_;
};

// Starts `task` on `executor` (its first step runs as posted work, never inside this call).
TaskHandle spawn(Executor& executor, Task<void> task);

// Waits `delay` of continuous time: true when it passed, false when the task was cancelled
// (at once, even in the middle of the wait).
struct SleepFor {
    Duration delay;

    struct State;
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        return start(detail::contextOf(handle), handle);
    }
    bool await_resume();

private:
    bool start(TaskContext& context, std::coroutine_handle<> handle);
};
inline SleepFor sleepFor(Duration delay) { return SleepFor{delay, nullptr}; }

// Waits until wall time reaches `date`, however the clock gets there; false when cancelled.
struct SleepUntilWall {
    WallTime date;

    std::shared_ptr<SleepFor::State> state;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        return start(detail::contextOf(handle), handle);
    }
    bool await_resume();

private:
    bool start(TaskContext& context, std::coroutine_handle<> handle);
};
inline SleepUntilWall sleepUntilWall(WallTime date) { return SleepUntilWall{date, nullptr}; }

// Starts work that answers through a callback on any thread, and resumes on the executor with
// the answer; nothing when the task was cancelled first (a late answer is then dropped).
template <class T>
struct CallbackAwaiter {
    std::function<void(std::function<void(T)>)> startWork;

    struct State {
        std::atomic<bool> settled{false};
        std::optional<T> answer;
        std::uint64_t cancelListener = 0;
        std::shared_ptr<CancelState> cancel;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        TaskContext& context = detail::contextOf(handle);
        if (context.cancel && context.cancel->cancelled()) return false;
        Executor* executor = context.executor;
        state->cancel = context.cancel;
        std::coroutine_handle<> resume = handle;
        if (context.cancel) {
            state->cancelListener = context.cancel->onCancel([s = state, executor, resume] {
                if (!s->settled.exchange(true)) executor->post([resume] { resume.resume(); });
            });
        }
        startWork([s = state, executor, resume](T answer) {
            if (s->settled.exchange(true)) return;
            s->answer.emplace(std::move(answer));
            executor->post([resume] { resume.resume(); });
        });
        return true;
    }
    std::optional<T> await_resume() {
        if (state->cancel && state->cancelListener != 0) state->cancel->removeListener(state->cancelListener);
        return std::move(state->answer);
    }
};
template <class T>
CallbackAwaiter<T> awaitCallback(std::function<void(std::function<void(T)>)> startWork) {
    return CallbackAwaiter<T>{std::move(startWork)};
}

// True when the running task has been cancelled; never suspends.
struct CheckCancelled {
    bool answer = false;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) noexcept {
        const TaskContext& context = detail::contextOf(handle);
        answer = context.cancel && context.cancel->cancelled();
        return false;
    }
    bool await_resume() const noexcept { return answer; }
};
inline CheckCancelled isCancelled() { return {}; }

}  // namespace qm::runtime
