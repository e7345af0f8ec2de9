/*
 * Turns stored trackpad preferences into a set of gesture switches, and a swipe with its finger
 * count into the system action it triggers. Loading starts from the Mac defaults and replaces only
 * the settings that are present and numeric, so a missing or malformed entry leaves its default.
 * The stored numbers are interpreted at loading; action() looks only at the resulting switches.
 */
#include "kit/wire/scroll_phase.h"

#include <cmath>

namespace qm::input {

namespace {

// The integer value of a number; nothing for any other kind of value.
std::optional<std::int64_t> integerOf(const PreferenceValue& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) {
        // Casting a double beyond the 64-bit range is undefined, so the limits sit just inside
        // 2^63 (about 9.22e18). Fractions are cut off: 2.9 gives 2.
        if (!std::isfinite(*d) || *d >= 9.2e18 || *d <= -9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> lookUp(const PreferenceDictionary& primary, const PreferenceDictionary& fallback,
                                   std::string_view key) {
    // A key found in the first dictionary settles the matter even when its value is not a number:
    // the result is then nothing, not the second dictionary's value.
    if (auto it = primary.find(key); it != primary.end()) return integerOf(it->second);
    if (auto it = fallback.find(key); it != fallback.end()) return integerOf(it->second);
    return std::nullopt;
}

TrackpadGestures::Horizontal horizontal(std::int64_t v) {
    if (v == 2) return TrackpadGestures::Horizontal::spaces;
    if (v == 1) return TrackpadGestures::Horizontal::pages;
    // Any number other than 1 or 2 lands here, so an unknown setting disables the swipe.
    return TrackpadGestures::Horizontal::off;
}

}  // namespace

TrackpadGestures TrackpadGestures::macDefaults() {
    // The values are positional, so their order must follow the struct's.
    return {Horizontal::spaces, Horizontal::off, true, false, false, true, true, true, false};
}

TrackpadGestures TrackpadGestures::fromDictionaries(const PreferenceDictionary& trackpad,
                                                    const PreferenceDictionary& dock,
                                                    const PreferenceDictionary& fallback) {
    auto g = macDefaults();
    auto setting = [&](std::string_view key) { return lookUp(trackpad, fallback, key); };
    if (auto v = setting("TrackpadThreeFingerHorizSwipeGesture")) g.threeFingerHorizontal = horizontal(*v);
    if (auto v = setting("TrackpadFourFingerHorizSwipeGesture")) g.fourFingerHorizontal = horizontal(*v);
    if (auto v = setting("TrackpadThreeFingerVertSwipeGesture")) g.threeFingerVertical = *v == 2;
    if (auto v = setting("TrackpadFourFingerVertSwipeGesture")) g.fourFingerVertical = *v == 2;
    // Read from the dock dictionary alone, without the fallback; any nonzero number turns it on.
    if (auto it = dock.find(std::string_view("showAppExposeGestureEnabled")); it != dock.end())
        if (auto v = integerOf(it->second)) g.appExposeOnDown = *v != 0;
    if (auto v = setting("TrackpadFourFingerPinchGesture")) g.pinchForLaunchpad = *v == 2;
    if (auto v = setting("TrackpadFiveFingerPinchGesture")) g.spreadForShowDesktop = *v == 2;
    if (auto v = setting("TrackpadTwoFingerFromRightEdgeSwipeGesture")) g.rightEdgeNotificationCenter = *v == 3;
    if (auto v = setting("TrackpadThreeFingerDrag")) g.threeFingerDrag = *v == 1;
    // Must come after the swipe settings are read, because dragging claims the three-finger
    // movement: a stored horizontal value of 2 still ends as off. The four-finger settings are
    // untouched.
    if (g.threeFingerDrag) {
        g.threeFingerHorizontal = Horizontal::off;
        g.threeFingerVertical = false;
    }
    return g;
}

std::optional<wire::MacAction> TrackpadGestures::action(int fingers, Swipe swipe) const {
    using wire::MacAction;
    if (swipe == Swipe::left || swipe == Swipe::right) {
        if (fingers < 3) return std::nullopt;
        // Five or more fingers follow the four-finger setting.
        auto mode = fingers == 3 ? threeFingerHorizontal : fourFingerHorizontal;
        switch (mode) {
            case Horizontal::off: return std::nullopt;
            case Horizontal::pages: return swipe == Swipe::right ? MacAction::pageBack : MacAction::pageForward;
            case Horizontal::spaces: return swipe == Swipe::right ? MacAction::previousSpace : MacAction::nextSpace;
        }
        return std::nullopt;
    }
    bool on = (fingers == 3 && threeFingerVertical) || (fingers >= 4 && fourFingerVertical);
    if (!on) return std::nullopt;
    if (swipe == Swipe::up) return MacAction::missionControl;
    // A downward swipe needs this switch as well as the vertical one, so up can work while down
    // does nothing.
    if (appExposeOnDown) return MacAction::appExpose;
    return std::nullopt;
}

}  // namespace qm::input
