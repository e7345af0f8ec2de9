// The host's one road for remote input: a controlling device's input messages, whatever sent
// them (a phone's session or a viewing computer's desktop session), checked against its
// sender's policy (kit/input/input_policy.h), gated by its right to control and its video, mapped
// by the channel's own input mapper and posted in order; one key repeater for the whole host,
// which the host server's repeat timer ticks every 0.015 s while sessions run.
//
// What the host server and desktop sharing call, all on the main executor:
// - setChannel(key, screen, sender, who) when a session start, source switch or shown display gives
//   the channel's video a non-empty size (replacing an earlier mapper after releasing what it
//   held);
// - endChannel(key) when the session ends, control goes, or the source switches (posts the
//   mapper's releaseAll last);
// - clearRepeat() on every source switch of any channel;
// - releaseHeld() when a computer takes control (or only the phones', by sender),
//   releaseHeld(key) when the device loses control;
// - handle(key, message, gate) for every input message and every message the dispatcher has no
//   other handler for, with the gate its caller found: whether the sender may control now,
//   whether its video is streaming, and how many channels are active;
// - tick() on each tick of its repeat timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kit/input/input_mapper.h"
#include "kit/input/input_policy.h"
#include "kit/input/key_repeat.h"
#include "kit/runtime/executor.h"
#include "kit/wire/wire_message.h"

namespace qm::host {

class EventPoster;

class InputPath {
public:
    using ChannelKey = std::uintptr_t;
    struct Gate {
        // A phone: its control permission; a viewing computer: its session holds control and no
        // question is on this screen.
        bool mayControl = false;
        bool streaming = false;
        std::size_t activeChannels = 0;
    };
    using Log = std::function<void(std::string_view)>;

    // `log` (empty: none) hears each channel's first refusal of each reason.
    InputPath(EventPoster& poster, runtime::Executor& executor, Log log = {});
    ~InputPath();
    InputPath(const InputPath&) = delete;
    InputPath& operator=(const InputPath&) = delete;

    // `who` is the sender's shown name, for the log.
    void setChannel(ChannelKey channel, input::Rect screen, input::InputSender sender = input::InputSender::phone,
                    std::string who = {});
    void endChannel(ChannelKey channel);
    void clearRepeat() { repeater_.stop(); }
    // The channel's mapper (every mapper when none is named) lets go of what it holds and stays.
    void releaseHeld(std::optional<ChannelKey> channel = std::nullopt);
    // Every mapper of this kind of sender lets go of what it holds and stays.
    void releaseHeld(input::InputSender sender);
    bool hasChannel(ChannelKey channel) const { return mappers_.contains(channel); }
    // The screen area the channel's input maps onto; nothing without a mapper.
    std::optional<input::Rect> screenOf(ChannelKey channel) const {
        auto it = mappers_.find(channel);
        if (it == mappers_.end()) return std::nullopt;
        return it->second.mapper.screen();
    }

    // One message, now.
    void handle(ChannelKey channel, const wire::WireMessage& message, const Gate& gate);
    // Runs the repeat due now and the poster's upkeep.
    void tick();

    // Messages taken by the path (past its gate); never lowered.
    std::uint64_t inputCount() const { return inputCount_; }
    // Messages of a device that may control, refused by its sender's policy; never lowered.
    std::uint64_t refusedCount() const { return refusedCount_; }

private:
    struct Channel {
        input::InputMapper mapper;
        const input::InputPolicy* policy;
        std::string who;
        std::set<input::InputRefusal> logged;  // each reason is logged once
    };
    double uptime() const;

    EventPoster& poster_;
    runtime::Executor& executor_;
    Log log_;
    std::unordered_map<ChannelKey, Channel> mappers_;
    input::KeyRepeater repeater_;
    std::uint64_t inputCount_ = 0;
    std::uint64_t refusedCount_ = 0;
};

}  // namespace qm::host
