// Auto-repeat of the key a device holds down: the first repeat 0.45 s after the press, then one
// every 0.035 s, made up over later calls when the caller falls behind. Plain value; its owner
// runs it on one thread and passes seconds of the monotonic clock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kit/input/host_event.h"

namespace qm::wire {
class WireMessage;
}

namespace qm::input {

class KeyRepeater {
public:
    static constexpr double initialDelay = 0.45;
    static constexpr double interval = 0.035;
    static constexpr int maxPerCall = 10;

    struct Held {
        std::uint16_t code = 0;
        wire::KeyModifiers flags;
        double since = 0;
        double lastRepeat = 0;
        friend bool operator==(const Held&, const Held&) = default;
    };

    // A key-down of a non-modifier key starts its repeat; its key-up ends it.
    void observe(const wire::WireMessage& message, double now);
    // The repeats due by `now`, at most ten.
    std::vector<HostEvent> due(double now);
    void stop() { held_.reset(); }

    const std::optional<Held>& held() const { return held_; }

private:
    std::optional<Held> held_;
};

}  // namespace qm::input
