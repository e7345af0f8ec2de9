/*
 * Takes each channel's messages through the gate and the sender's policy, then through that
 * channel's own mapper, and posts the resulting events. A mapper remembers what its device holds,
 * so whenever a channel is replaced, ended or loses control, its releaseAll events go to the
 * poster through letGo. The key repeater is shared by all channels: handle feeds it and tick posts
 * what is due.
 */
#include "host/services/input/input_path.h"

#include "host/services/input/event_poster.h"
#include "kit/wire/input_messages.h"

#include <string>

namespace qm::host {

namespace {

namespace msg = wire::msg;

bool startsFromRealPointer(const wire::WireMessage& m) {
    return m.is<msg::PointerDelta>() || m.is<msg::MouseDown>() || m.is<msg::Scroll>() || m.is<msg::ScrollPhased>();
}

}  // namespace

InputPath::InputPath(EventPoster& poster, runtime::Executor& executor, Log log)
    : poster_(poster), executor_(executor), log_(std::move(log)) {}

// Uses the poster, which must therefore outlive this object.
InputPath::~InputPath() {
    for (auto& [key, channel] : mappers_) poster_.letGo(channel.mapper.releaseAll());
}

double InputPath::uptime() const {
    return std::chrono::duration<double>(executor_.now().time_since_epoch()).count();
}

void InputPath::setChannel(ChannelKey channel, input::Rect screen, input::InputSender sender, std::string who) {
    // The old mapper must release its keys and buttons before it is dropped, as only it knows what
    // is held.
    if (auto it = mappers_.find(channel); it != mappers_.end()) {
        poster_.letGo(it->second.mapper.releaseAll());
        mappers_.erase(it);
    }
    auto at = poster_.pointerLocation();
    // If the pointer cannot be read, the middle of the screen is used: x 100 and width 800 give
    // 500.
    input::Point cursor = at ? *at : input::Point{screen.x + screen.width / 2, screen.y + screen.height / 2};
    mappers_.insert_or_assign(channel, Channel{input::InputMapper(screen, cursor), &input::InputPolicy::of(sender), std::move(who), {}});
}

void InputPath::endChannel(ChannelKey channel) {
    auto it = mappers_.find(channel);
    if (it == mappers_.end()) return;
    auto release = it->second.mapper.releaseAll();
    mappers_.erase(it);
    poster_.letGo(release);
}

void InputPath::releaseHeld(std::optional<ChannelKey> channel) {
    for (auto& [key, entry] : mappers_) {
        if (!channel || key == *channel) poster_.letGo(entry.mapper.releaseAll());
    }
}

void InputPath::releaseHeld(input::InputSender sender) {
    for (auto& [key, entry] : mappers_) {
        if (entry.policy->sender == sender) poster_.letGo(entry.mapper.releaseAll());
    }
}

void InputPath::handle(ChannelKey channel, const wire::WireMessage& message, const Gate& gate) {
    double now = uptime();
    if (!gate.mayControl) return;
    auto it = mappers_.find(channel);
    if (it == mappers_.end()) return;
    auto& entry = it->second;
    const auto& policy = *entry.policy;
    // Checked before the streaming gate, so refusals are counted even when the device has no
    // video.
    if (const auto refusal = policy.check(message)) {
        ++refusedCount_;
        if (log_ && entry.logged.insert(*refusal).second) {
            const std::string who = entry.who.empty() ? "a " + std::string(policy.name) : entry.who;
            log_("input: " + who + "'s " + std::string(message.wireKey()) + " refused: " +
                 std::string(input::describe(*refusal)));
        }
        return;
    }
    // Without its video a device may still let go of what it holds, but starts nothing.
    if (!gate.streaming && !input::InputMapper::letsGo(message)) return;
    auto& mapper = entry.mapper;
    // With two or more active channels another device may have moved the pointer, leaving this
    // mapper's position out of date; it is refreshed before mapping.
    if (policy.followsRealPointer && gate.activeChannels >= 2 && startsFromRealPointer(message))
        if (auto real = poster_.pointerLocation()) mapper.follow(*real);
    if (policy.hostRepeatsKeys) repeater_.observe(message, now);
    poster_.post(mapper.map(message, now));
    ++inputCount_;
}

void InputPath::tick() {
    poster_.post(repeater_.due(uptime()));
    poster_.tick();
}

}  // namespace qm::host
