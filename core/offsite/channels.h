// The two bounded queues between the relay client (engine thread) and a link task (the run
// time's worker thread): events from the task, packets to it. Both lock a mutex of their own
// for a few instructions and never call out while holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmere_net::offsite {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t channel_capacity = 256;

// Packets the engine hands to one ready connection. The engine never waits: a full or closed
// channel refuses the packet.
class PacketChannel {
public:
    // Engine side.
    bool try_send(Bytes packet);
    // Task side: `notify` is called (on the sender's thread) after each packet sent.
    void set_notify(std::function<void()> notify);
    bool take(Bytes& out);
    void close();

private:
    std::mutex mutex_;
    std::deque<Bytes> queue_;
    std::function<void()> notify_;
    bool closed_ = false;
};

struct Event {
    enum class Kind { ready, packet, down };
    Kind kind = Kind::down;
    std::shared_ptr<PacketChannel> sender;  // ready
    Bytes packet;                           // packet
};

// Events from a link task. The task waits while it is full; the engine takes without waiting.
class EventChannel {
public:
    enum class Push { done, full, closed };

    // Task side. On `full`, `on_space` is kept and called once the engine has taken events.
    Push try_push(Event& event, std::function<void()> on_space);
    // Engine side: at most `limit` events.
    std::vector<Event> take(std::size_t limit);
    // Engine side: the link is dropped; the task ends at its next push.
    void close();

private:
    std::mutex mutex_;
    std::deque<Event> queue_;
    std::function<void()> on_space_;
    bool closed_ = false;
};

}  // namespace quillmere_net::offsite
