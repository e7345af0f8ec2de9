#include "host/services/input/input_path.h"

#include "host/services/input/event_poster.h"
#include "kit/wire/input_messages.h"

namespace qm::host {

namespace {

namespace msg = wire::msg;

// A later message of the same kind that may stand in for both when the queue is full: relative
// moves add up, an absolute move or a plain scroll replaces or adds to the one before.
std::optional<wire::WireMessage> merged(const wire::WireMessage& earlier, const wire::WireMessage& later) {
    if (const auto* a = earlier.as<msg::PointerDelta>())
        if (const auto* b = later.as<msg::PointerDelta>()) return wire::WireMessage(msg::PointerDelta{a->dx + b->dx, a->dy + b->dy});
    if (earlier.is<msg::PointerMove>() && later.is<msg::PointerMove>()) return later;
    if (const auto* a = earlier.as<msg::Scroll>())
        if (const auto* b = later.as<msg::Scroll>())
            return wire::WireMessage(msg::Scroll{a->dx + b->dx, a->dy + b->dy, b->momentum});
    return std::nullopt;
}

bool startsFromRealPointer(const wire::WireMessage& m) {
    return m.is<msg::PointerDelta>() || m.is<msg::MouseDown>() || m.is<msg::Scroll>() || m.is<msg::ScrollPhased>();
}

}  // namespace

InputPath::InputPath(EventPoster& poster, runtime::Executor& executor, GateProvider gate)
    : poster_(poster), executor_(executor), gate_(std::move(gate)) {}

InputPath::~InputPath() {
    stopRepeatTimer();
    *alive_ = false;
    for (auto& [channel, mapper] : mappers_) poster_.post(mapper.releaseAll());
}

double InputPath::uptime() const {
    return std::chrono::duration<double>(executor_.now().time_since_epoch()).count();
}

void InputPath::setChannel(ChannelKey channel, input::Rect screen) {
    if (auto it = mappers_.find(channel); it != mappers_.end()) {
        poster_.post(it->second.releaseAll());
        mappers_.erase(it);
    }
    auto at = poster_.pointerLocation();
    input::Point cursor = at ? *at : input::Point{screen.x + screen.width / 2, screen.y + screen.height / 2};
    mappers_.insert_or_assign(channel, input::InputMapper(screen, cursor));
}

void InputPath::endChannel(ChannelKey channel) {
    {
        std::lock_guard lock(queueLock_);
        std::erase_if(queue_, [&](const Pending& p) { return p.channel == channel; });
    }
    auto it = mappers_.find(channel);
    if (it == mappers_.end()) return;
    auto release = it->second.releaseAll();
    mappers_.erase(it);
    poster_.post(release);
}

void InputPath::releaseHeld(std::optional<ChannelKey> channel) {
    for (auto& [key, mapper] : mappers_) {
        if (!channel || key == *channel) poster_.post(mapper.releaseAll());
    }
}

void InputPath::handle(ChannelKey channel, const wire::WireMessage& message) {
    double now = uptime();
    Gate gate = gate_ ? gate_(channel) : Gate{};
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

bool InputPath::enqueue(ChannelKey channel, wire::WireMessage message) {
    bool post = false;
    {
        std::lock_guard lock(queueLock_);
        if (queue_.size() >= queueCapacity / 2 && !queue_.empty() && queue_.back().channel == channel) {
            if (auto m = merged(queue_.back().message, message)) {
                queue_.back().message = std::move(*m);
                return true;
            }
        }
        // Past the capacity only releases get in (up to twice the capacity), so whatever a device
        // holds can still be let go.
        bool release = input::InputMapper::letsGo(message);
        if (queue_.size() >= queueCapacity * (release ? 2 : 1)) {
            ++dropped_;
            return false;
        }
        queue_.push_back({channel, std::move(message)});
        largestPending_ = std::max(largestPending_, queue_.size());
        if (!drainPosted_) {
            drainPosted_ = true;
            post = true;
        }
    }
    if (post) {
        std::weak_ptr<bool> alive = alive_;
        executor_.post([this, alive] {
            if (auto a = alive.lock(); a && *a) drain();
        });
    }
    return true;
}

void InputPath::drain() {
    std::deque<Pending> batch;
    {
        std::lock_guard lock(queueLock_);
        auto n = std::min(queue_.size(), drainBatch);
        for (std::size_t i = 0; i < n; ++i) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }
    for (const auto& p : batch) handle(p.channel, p.message);
    bool more = false;
    {
        std::lock_guard lock(queueLock_);
        more = !queue_.empty();
        drainPosted_ = more;
    }
    if (more) {
        std::weak_ptr<bool> alive = alive_;
        executor_.post([this, alive] {
            if (auto a = alive.lock(); a && *a) drain();
        });
    }
}

void InputPath::tick() {
    poster_.post(repeater_.due(uptime()));
    poster_.tick();
}

void InputPath::startRepeatTimer() {
    if (timerRunning_ && *timerRunning_) return;
    timerRunning_ = std::make_shared<bool>(true);
    scheduleTick(timerRunning_);
}

void InputPath::stopRepeatTimer() {
    if (timerRunning_) *timerRunning_ = false;
    timerRunning_.reset();
}

void InputPath::scheduleTick(std::shared_ptr<bool> running) {
    std::weak_ptr<bool> alive = alive_;
    executor_.postAfter(repeatTick, [this, alive, running] {
        auto a = alive.lock();
        if (!a || !*a || !*running) return;
        tick();
        scheduleTick(running);
    });
}

std::size_t InputPath::pendingCount() const {
    std::lock_guard lock(queueLock_);
    return queue_.size();
}

std::size_t InputPath::largestPending() const {
    std::lock_guard lock(queueLock_);
    return largestPending_;
}

std::uint64_t InputPath::droppedCount() const {
    std::lock_guard lock(queueLock_);
    return dropped_;
}

}  // namespace qm::host
