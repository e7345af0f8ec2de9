// A one-message channel from a short-lived worker thread back to the service loop, which looks
// at it without waiting; and the way such workers are started. The sender lives on the worker,
// the receiver on the service loop's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quillmere_net::daemon {

template <class T>
class OneMessage {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> value;
        bool closed = false;
    };

public:
    // The worker's end: sends at most once; dropping it unsent tells the receiver the worker
    // ended without an answer.
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { close({}); }
        void send(T value) { close(std::move(value)); }

    private:
        void close(std::optional<T> value) {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->closed) {
                    state_->value = std::move(value);
                    state_->closed = true;
                }
            }
            state_->changed.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    enum class Look { nothing_yet, arrived, ended_without };

    OneMessage() : state_(std::make_shared<State>()) {}
    Sender sender() const { return Sender(state_); }

    // Looks without waiting; on `arrived` the message is moved into `out`.
    Look look(std::optional<T>& out) const {
        std::lock_guard lock(state_->mutex);
        return take(out);
    }
    // Waits at most `limit` for the worker.
    Look wait(std::optional<T>& out, std::chrono::milliseconds limit) const {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, limit, [&] { return state_->closed; });
        return take(out);
    }

private:
    Look take(std::optional<T>& out) const {
        if (!state_->closed) return Look::nothing_yet;
        if (!state_->value) return Look::ended_without;
        out = std::move(state_->value);
        state_->value.reset();
        return Look::arrived;
    }
    std::shared_ptr<State> state_;
};

// Starts a worker that owns everything it is given; the default is a detached thread, tests may
// run the worker at once on their own thread.
using Spawn = std::function<void(std::function<void()>)>;
inline Spawn detached_threads() {
    return [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
}

}  // namespace quillmere_net::daemon
