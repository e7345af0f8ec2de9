// Input model values that travel in session messages: the phase of a phased scroll and the
// Mac's trackpad gesture settings. Plain values; any thread.
#pragma once

#include <array>
#include <string_view>

#include "kit/coding/json_coding.h"

namespace qm::input {

enum class ScrollPhase { began, changed, ended, cancelled, momentumBegan, momentumChanged, momentumEnded };

constexpr bool isMomentum(ScrollPhase p) {
    return p == ScrollPhase::momentumBegan || p == ScrollPhase::momentumChanged || p == ScrollPhase::momentumEnded;
}

struct TrackpadGestures {
    enum class Horizontal { off, pages, spaces };

    Horizontal threeFingerHorizontal = Horizontal::off;
    Horizontal fourFingerHorizontal = Horizontal::off;
    bool threeFingerVertical = false;
    bool fourFingerVertical = false;
    bool appExposeOnDown = false;
    bool pinchForLaunchpad = false;
    bool spreadForShowDesktop = false;
    bool rightEdgeNotificationCenter = false;
    bool threeFingerDrag = false;

    // The desktop's gesture settings. This platform keeps no such preference domains, so the
    // fallback is the answer.
    static TrackpadGestures fromPreferences(const TrackpadGestures& fallback) { return fallback; }

    static constexpr std::string_view codingName = "TrackpadGestures";
    static constexpr auto codingFields() {
        using Self = TrackpadGestures;
        return std::tuple{QM_FIELD("threeFingerHorizontal", threeFingerHorizontal),
                          QM_FIELD("fourFingerHorizontal", fourFingerHorizontal),
                          QM_FIELD("threeFingerVertical", threeFingerVertical),
                          QM_FIELD("fourFingerVertical", fourFingerVertical),
                          QM_FIELD("appExposeOnDown", appExposeOnDown),
                          QM_FIELD("pinchForLaunchpad", pinchForLaunchpad),
                          QM_FIELD("spreadForShowDesktop", spreadForShowDesktop),
                          QM_FIELD("rightEdgeNotificationCenter", rightEdgeNotificationCenter),
                          QM_FIELD("threeFingerDrag", threeFingerDrag)};
    }
    QM_RECORD_EQUALITY(TrackpadGestures)
};

}  // namespace qm::input

namespace qm::coding {

template <>
struct EnumNames<input::ScrollPhase> {
    static constexpr std::array<std::string_view, 7> names{"began",         "changed",         "ended", "cancelled",
                                                           "momentumBegan", "momentumChanged", "momentumEnded"};
};

template <>
struct EnumNames<input::TrackpadGestures::Horizontal> {
    static constexpr std::array<std::string_view, 3> names{"off", "pages", "spaces"};
};

}  // namespace qm::coding
