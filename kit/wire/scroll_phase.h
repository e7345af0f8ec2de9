// Input model values that travel in session messages: the phase of a phased scroll and the
// Mac's trackpad gesture settings. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/coding/json_coding.h"
#include "kit/wire/input_types.h"

namespace qm::input {

enum class ScrollPhase { began, changed, ended, cancelled, momentumBegan, momentumChanged, momentumEnded };

constexpr bool isMomentum(ScrollPhase p) {
    return p == ScrollPhase::momentumBegan || p == ScrollPhase::momentumChanged || p == ScrollPhase::momentumEnded;
}

// One value of a preference dictionary: only numbers count as settings.
using PreferenceValue = std::variant<bool, std::int64_t, double, std::string>;
using PreferenceDictionary = std::map<std::string, PreferenceValue, std::less<>>;

struct TrackpadGestures {
    enum class Horizontal { off, pages, spaces };
    enum class Swipe { left, right, up, down };

    Horizontal threeFingerHorizontal = Horizontal::off;
    Horizontal fourFingerHorizontal = Horizontal::off;
    bool threeFingerVertical = false;
    bool fourFingerVertical = false;
    bool appExposeOnDown = false;
    bool pinchForLaunchpad = false;
    bool spreadForShowDesktop = false;
    bool rightEdgeNotificationCenter = false;
    bool threeFingerDrag = false;

    // The gestures of a desktop whose gestures themselves are fixed (as on GNOME): `usual` while
    // its touchpad sends events, none once the person has turned the touchpad off.
    static TrackpadGestures forTouchpad(const TrackpadGestures& usual, bool touchpadOn) {
        return touchpadOn ? usual : TrackpadGestures{};
    }

    // The settings a desktop has before its user changes any.
    static TrackpadGestures macDefaults();
    // The settings read from the trackpad, dock and fallback trackpad preference dictionaries: a
    // trackpad key is looked up in `trackpad`, then in `fallback` when absent there; a value that
    // is not a number leaves the default.
    static TrackpadGestures fromDictionaries(const PreferenceDictionary& trackpad, const PreferenceDictionary& dock,
                                             const PreferenceDictionary& fallback);
    // The action a swipe with this many fingers stands for, or nothing.
    std::optional<wire::MacAction> action(int fingers, Swipe swipe) const;

    static constexpr std::string_view codingName = "TrackpadGestures";
    static constexpr auto codingFields() {
        using Self = TrackpadGestures;
        return coding::fieldList(QM_FIELD("threeFingerHorizontal", threeFingerHorizontal),
                                 QM_FIELD("fourFingerHorizontal", fourFingerHorizontal),
                                 QM_FIELD("threeFingerVertical", threeFingerVertical),
                                 QM_FIELD("fourFingerVertical", fourFingerVertical),
                                 QM_FIELD("appExposeOnDown", appExposeOnDown),
                                 QM_FIELD("pinchForLaunchpad", pinchForLaunchpad),
                                 QM_FIELD("spreadForShowDesktop", spreadForShowDesktop),
                                 QM_FIELD("rightEdgeNotificationCenter", rightEdgeNotificationCenter),
                                 QM_FIELD("threeFingerDrag", threeFingerDrag));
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
