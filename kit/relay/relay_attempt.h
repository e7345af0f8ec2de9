// A running operation through the relay (opening a room, connecting a channel through one) that
// ends once, with a value or a ChannelFailure. Its owner waits for the outcome, blocking or by
// callback, or cancels it; dropping the handle cancels an attempt that has not ended, so no
// room is left waiting for nobody. Thread-safe; completions run on the thread that ends it.
#pragma once

#include "kit/channel/channel_event.h"
#include "kit/coding/expected.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qm::relay {

template <class T>
class RelayAttempt {
public:
    using Result = Expected<T, channel::ChannelFailure>;

    // Shared by the handle and the code that runs the attempt.
    class State {
    public:
        // The first outcome wins; later ones are dropped. Handlers run outside the lock.
        bool finish(Result outcome) {
            std::vector<std::function<void(Result)>> toCall;
            {
                std::lock_guard guard(lock_);
                if (result_) return false;
                result_.emplace(std::move(outcome));
                toCall.swap(handlers_);
                onCancel_ = nullptr;
                changed_.notify_all();
            }
            for (auto& handler : toCall) handler(*result_);
            return true;
        }

        // What cancel() does while the attempt runs. Runs at once when cancel came first.
        void setCancelAction(std::function<void()> action) {
            {
                std::lock_guard guard(lock_);
                if (result_) return;
                if (!cancelled_) {
                    onCancel_ = std::move(action);
                    return;
                }
            }
            action();
        }

        void cancel() {
            std::function<void()> action;
            {
                std::lock_guard guard(lock_);
                if (result_ || cancelled_) return;
                cancelled_ = true;
                action = std::move(onCancel_);
                onCancel_ = nullptr;
            }
            if (action) action();
        }

        bool isCancelled() const {
            std::lock_guard guard(lock_);
            return cancelled_;
        }

        bool isDone() const {
            std::lock_guard guard(lock_);
            return result_.has_value();
        }

        Result wait() {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return result_.has_value(); });
            return *result_;
        }

        std::optional<Result> waitFor(std::chrono::nanoseconds timeout) {
            std::unique_lock guard(lock_);
            if (!changed_.wait_for(guard, timeout, [&] { return result_.has_value(); })) return std::nullopt;
            return *result_;
        }

        void onDone(std::function<void(Result)> handler) {
            {
                std::lock_guard guard(lock_);
                if (!result_) {
                    handlers_.push_back(std::move(handler));
                    return;
                }
            }
            // The result never changes once set, so reading it unlocked is safe.
            handler(*result_);
        }

    private:
        mutable std::mutex lock_;
        std::condition_variable changed_;
        std::optional<Result> result_;
        std::vector<std::function<void(Result)>> handlers_;
        std::function<void()> onCancel_;
        bool cancelled_ = false;
    };

    explicit RelayAttempt(std::shared_ptr<State> state) : state_(std::move(state)) {}
    RelayAttempt(RelayAttempt&&) noexcept = default;
    RelayAttempt& operator=(RelayAttempt&& other) noexcept {
        if (this != &other) {
            if (state_) state_->cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    RelayAttempt(const RelayAttempt&) = delete;
    RelayAttempt& operator=(const RelayAttempt&) = delete;
    ~RelayAttempt() {
        if (state_) state_->cancel();
    }

    // Ends the attempt early; its outcome becomes an error (ChannelError::closed, or the
    // error already on its way).
    void cancel() { state_->cancel(); }
    Result wait() { return state_->wait(); }
    std::optional<Result> waitFor(std::chrono::nanoseconds timeout) { return state_->waitFor(timeout); }
    // Runs `handler` once with the outcome: at once if it is known, else where the attempt ends.
    void onDone(std::function<void(Result)> handler) { state_->onDone(std::move(handler)); }
    bool isDone() const { return state_->isDone(); }

private:
    std::shared_ptr<State> state_;
};

}  // namespace qm::relay
