/*
 * Keeps at most one held key, set and cleared by observe, from which due works out the repeats
 * owed by a given time.
 */
#include "kit/input/key_repeat.h"

#include <algorithm>

#include "kit/input/input_mapper.h"
#include "kit/wire/input_messages.h"
#include "kit/wire/wire_message.h"

namespace qm::input {

void KeyRepeater::observe(const wire::WireMessage& message, double now) {
    if (const auto* m = message.as<wire::msg::KeyDown>()) {
        // The newest key replaces the one held before, and releasing it does not bring the older
        // one back.
        if (!InputMapper::isModifierKey(m->keyCode)) held_ = Held{m->keyCode, m->modifiers, now, now};
    } else if (const auto* m = message.as<wire::msg::KeyUp>()) {
        if (held_ && held_->code == m->keyCode) held_.reset();
    }
}

std::vector<HostEvent> KeyRepeater::due(double now) {
    std::vector<HostEvent> out;
    if (!held_ || now - held_->since < initialDelay) return out;
    double t = std::max(held_->lastRepeat + interval, held_->since + initialDelay);
    double last = held_->lastRepeat;
    bool any = false;
    while (now >= t && static_cast<int>(out.size()) < maxPerCall) {
        out.push_back(HostEvent::key(held_->code, true, held_->flags, true));
        // Keeps the scheduled time, not now, so a late caller loses nothing: a key pressed at 10.0
        // and first polled at 11.0 owes 16 repeats, ten in this call and the rest later.
        last = t;
        any = true;
        t += interval;
    }
    if (any) held_->lastRepeat = last;
    return out;
}

}  // namespace qm::input
