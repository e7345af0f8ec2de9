#include "core/offsite/channels.h"

#include <utility>

namespace quillmere_net::offsite {

bool PacketChannel::try_send(Bytes packet) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || queue_.size() >= channel_capacity) return false;
        queue_.push_back(std::move(packet));
        notify = notify_;
    }
    if (notify) notify();
    return true;
}

void PacketChannel::set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

bool PacketChannel::take(Bytes& out) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void PacketChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    notify_ = nullptr;
}

EventChannel::Push EventChannel::try_push(Event& event, std::function<void()> on_space) {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::closed;
    if (queue_.size() >= channel_capacity) {
        on_space_ = std::move(on_space);
        return Push::full;
    }
    queue_.push_back(std::move(event));
    return Push::done;
}

std::vector<Event> EventChannel::take(std::size_t limit) {
    std::vector<Event> out;
    std::function<void()> on_space;
    {
        std::lock_guard lock(mutex_);
        while (!queue_.empty() && out.size() < limit) {
            out.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        if (!out.empty()) on_space = std::exchange(on_space_, nullptr);
    }
    if (on_space) on_space();
    return out;
}

void EventChannel::close() {
    std::function<void()> on_space;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        on_space = std::exchange(on_space_, nullptr);
    }
    if (on_space) on_space();
}

}  // namespace quillmere_net::offsite
