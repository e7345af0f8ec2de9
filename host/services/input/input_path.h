// The host's remote input path: a controlling device's input messages, gated by its control
// permission and its video, mapped by the device's own input mapper and posted in order; one key
// repeater for the whole host, ticking every 0.015 s while sessions run. Messages may be handed in
// from any thread into a bounded queue (moves coalesce when it fills; releases are never
// dropped), which the main executor drains.
//
// What the host server calls, all on the main executor unless said:
// - setChannel(key, screen) when a session start or source switch gives the channel's video a
//   non-empty size (replacing an earlier mapper after releasing what it held);
// - endChannel(key) when the session ends, control goes, or the source switches (posts the
//   mapper's releaseAll last and drops the channel's queued input);
// - clearRepeat() on every source switch of any channel;
// - releaseHeld() when a computer takes control, releaseHeld(key) when the device loses control;
// - enqueue(key, message) (any thread) or handle(key, message) (main) for every message the
//   dispatcher has no other handler for;
// - startRepeatTimer() at session start and stopRepeatTimer() when the last session ends.
// The gate the server gives at construction answers, per channel, whether the device may control,
// whether its video is streaming, and how many channels are active.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "kit/input/input_mapper.h"
#include "kit/input/key_repeat.h"
#include "kit/runtime/executor.h"
#include "kit/wire/wire_message.h"

namespace qm::host {

class EventPoster;

class InputPath {
public:
    using ChannelKey = std::uintptr_t;
    struct Gate {
        bool mayControl = false;
        bool streaming = false;
        std::size_t activeChannels = 0;
    };
    using GateProvider = std::function<Gate(ChannelKey)>;

    static constexpr std::size_t queueCapacity = 512;
    static constexpr std::size_t drainBatch = 256;
    static constexpr runtime::Duration repeatTick = std::chrono::milliseconds(15);

    InputPath(EventPoster& poster, runtime::Executor& executor, GateProvider gate);
    ~InputPath();
    InputPath(const InputPath&) = delete;
    InputPath& operator=(const InputPath&) = delete;

    void setChannel(ChannelKey channel, input::Rect screen);
    void endChannel(ChannelKey channel);
    void clearRepeat() { repeater_.stop(); }
    // The channel's mapper (every mapper when none is named) lets go of what it holds and stays.
    void releaseHeld(std::optional<ChannelKey> channel = std::nullopt);
    bool hasChannel(ChannelKey channel) const { return mappers_.contains(channel); }
    // The screen area the channel's input maps onto; nothing without a mapper.
    std::optional<input::Rect> screenOf(ChannelKey channel) const {
        auto it = mappers_.find(channel);
        if (it == mappers_.end()) return std::nullopt;
        return it->second.screen();
    }

    // One message, now.
    void handle(ChannelKey channel, const wire::WireMessage& message);
    // Any thread: queues the message for the main executor; false when it was dropped.
    bool enqueue(ChannelKey channel, wire::WireMessage message);
    // Runs the repeat due now and the poster's upkeep.
    void tick();
    void startRepeatTimer();
    void stopRepeatTimer();

    // Messages taken by the path (past its gate); never lowered.
    std::uint64_t inputCount() const { return inputCount_; }
    std::size_t pendingCount() const;
    std::size_t largestPending() const;
    std::uint64_t droppedCount() const;

private:
    struct Pending {
        ChannelKey channel;
        wire::WireMessage message;
    };
    double uptime() const;
    void drain();
    void scheduleTick(std::shared_ptr<bool> running);

    EventPoster& poster_;
    runtime::Executor& executor_;
    GateProvider gate_;
    std::unordered_map<ChannelKey, input::InputMapper> mappers_;
    input::KeyRepeater repeater_;
    std::uint64_t inputCount_ = 0;
    std::shared_ptr<bool> timerRunning_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    mutable std::mutex queueLock_;
    std::deque<Pending> queue_;
    bool drainPosted_ = false;
    std::size_t largestPending_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace qm::host
