#include "core/offsite/reconnect.h"

#include <algorithm>

namespace quillmere_net::offsite {

Duration Reconnect::take_and_double() {
    Duration wait = delay_;
    delay_ = std::min(delay_ * 2, timing_.longest_delay);
    return wait;
}

Duration Reconnect::failed() { return take_and_double(); }

Duration Reconnect::ended(bool was_ready, bool replaced, Duration lasted) {
    if (!replaced && (was_ready || lasted >= timing_.long_enough)) delay_ = timing_.first_delay;
    if (was_ready && !replaced) return timing_.after_ready;
    return take_and_double();
}

}  // namespace quillmere_net::offsite
