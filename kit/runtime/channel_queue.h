// A serial queue for one channel and its transport: work posted to it runs one item at a time,
// in posting order, on the shared channel runtime's threads. Delayed work counts time on a
// clock that keeps running while the machine sleeps. Thread-safe; post from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qm::channel {

class ChannelQueue : public std::enable_shared_from_this<ChannelQueue> {
public:
    struct Impl;

    // A new queue on the process-wide channel runtime (started on first use).
    static std::shared_ptr<ChannelQueue> create(std::string label);
    ~ChannelQueue();
    ChannelQueue(const ChannelQueue&) = delete;
    ChannelQueue& operator=(const ChannelQueue&) = delete;

    const std::string& label() const;
    void post(std::function<void()> work);
    // Runs `work` on this queue once `delay` has passed on the boot-time clock.
    void postAfter(std::chrono::nanoseconds delay, std::function<void()> work);
    // True while the calling thread is running work of this queue.
    bool isCurrent() const;

    // For Asio-based transports (see asio_queue.h).
    Impl& impl() { return *impl_; }

    explicit ChannelQueue(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::channel
