// The host's remote input path: a controlling device's input messages, gated by its control
// permission and its video, mapped by the device's own input mapper and posted in order; one key
// repeater for the whole host, which the host server's repeat timer ticks every 0.015 s while
// sessions run.
//
// What the host server calls, all on the main executor:
// - setChannel(key, screen) when a session start or source switch gives the channel's video a
//   non-empty size (replacing an earlier mapper after releasing what it held);
// - endChannel(key) when the session ends, control goes, or the source switches (posts the
//   mapper's releaseAll last);
// - clearRepeat() on every source switch of any channel;
// - releaseHeld() when a computer takes control, releaseHeld(key) when the device loses control;
// - handle(key, message, gate) for every input message and every message the dispatcher has no
//   other handler for, with the gate it found on the message's way in: whether the device may
//   control, whether its video is streaming, and how many channels are active;
// - tick() on each tick of its repeat timer.
#pragma once

#include <cstddef>
#include <cstdint>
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

    InputPath(EventPoster& poster, runtime::Executor& executor);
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
    void handle(ChannelKey channel, const wire::WireMessage& message, const Gate& gate);
    // Runs the repeat due now and the poster's upkeep.
    void tick();

    // Messages taken by the path (past its gate); never lowered.
    std::uint64_t inputCount() const { return inputCount_; }

private:
    double uptime() const;

    EventPoster& poster_;
    runtime::Executor& executor_;
    std::unordered_map<ChannelKey, input::InputMapper> mappers_;
    input::KeyRepeater repeater_;
    std::uint64_t inputCount_ = 0;
};

}  // namespace qm::host
