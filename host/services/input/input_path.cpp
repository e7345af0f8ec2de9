#include "host/services/input/input_path.h"

#include "host/services/input/event_poster.h"
#include "kit/wire/input_messages.h"

namespace qm::host {

namespace {

namespace msg = wire::msg;

bool startsFromRealPointer(const wire::WireMessage& m) {
    return m.is<msg::PointerDelta>() || m.is<msg::MouseDown>() || m.is<msg::Scroll>() || m.is<msg::ScrollPhased>();
}

}  // namespace

InputPath::InputPath(EventPoster& poster, runtime::Executor& executor) : poster_(poster), executor_(executor) {}

InputPath::~InputPath() {
    for (auto& [channel, mapper] : mappers_) poster_.letGo(mapper.releaseAll());
}

double InputPath::uptime() const {
    return std::chrono::duration<double>(executor_.now().time_since_epoch()).count();
}

void InputPath::setChannel(ChannelKey channel, input::Rect screen) {
    if (auto it = mappers_.find(channel); it != mappers_.end()) {
        poster_.letGo(it->second.releaseAll());
        mappers_.erase(it);
    }
    auto at = poster_.pointerLocation();
    input::Point cursor = at ? *at : input::Point{screen.x + screen.width / 2, screen.y + screen.height / 2};
    mappers_.insert_or_assign(channel, input::InputMapper(screen, cursor));
}

void InputPath::endChannel(ChannelKey channel) {
    auto it = mappers_.find(channel);
    if (it == mappers_.end()) return;
    auto release = it->second.releaseAll();
    mappers_.erase(it);
    poster_.letGo(release);
}

void InputPath::releaseHeld(std::optional<ChannelKey> channel) {
    for (auto& [key, mapper] : mappers_) {
        if (!channel || key == *channel) poster_.letGo(mapper.releaseAll());
    }
}

void InputPath::handle(ChannelKey channel, const wire::WireMessage& message, const Gate& gate) {
    double now = uptime();
    if (!gate.mayControl) return;
    auto it = mappers_.find(channel);
    if (it == mappers_.end()) return;
    if (!gate.streaming && !input::InputMapper::letsGo(message)) return;
    auto& mapper = it->second;
    if (gate.activeChannels >= 2 && startsFromRealPointer(message))
        if (auto real = poster_.pointerLocation()) mapper.follow(*real);
    repeater_.observe(message, now);
    poster_.post(mapper.map(message, now));
    ++inputCount_;
}

void InputPath::tick() {
    poster_.post(repeater_.due(uptime()));
    poster_.tick();
}

}  // namespace qm::host
