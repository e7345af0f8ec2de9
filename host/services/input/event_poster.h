// Posts host events as synthetic input on this computer through an input injector: pointer moves
// and buttons, wheel clicks for scrolls, keys with the modifier keys pressed and released to match
// each event's flags (X events carry no flags of their own), text typed character by character in
// pieces of 20 UTF-16 units, media keys, and display sleep. The only place where remote input
// reaches the system. Main executor only; holds no locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/input/host_event.h"
#include "platform/input/input_injector.h"

namespace qm::host {

class EventPoster {
public:
    // Scroll pixels per wheel click; the rest is carried to the next scroll.
    static constexpr std::int64_t pixelsPerWheelClick = 30;
    // Wheel clicks one event may post; the rest of a larger scroll is dropped.
    static constexpr std::int64_t maxWheelClicksPerEvent = 30;

    // Opens an application by its catalog id; true when it was launched. Absent: applications are
    // refused (and logged).
    using ApplicationOpener = std::function<bool(std::string_view)>;
    using Log = std::function<void(std::string_view)>;

    // `log` defaults to the host log.
    explicit EventPoster(platform_input::InputInjector& injector, Log log = {});
    // Lets go of every key and modifier the poster still holds.
    ~EventPoster();
    EventPoster(const EventPoster&) = delete;
    EventPoster& operator=(const EventPoster&) = delete;

    void setApplicationOpener(ApplicationOpener opener) { openApplication_ = std::move(opener); }

    // Posts one event and hands it to the display server.
    void post(const input::HostEvent& event);
    // Posts events in order with one hand-over at the end.
    void post(const std::vector<input::HostEvent>& events);
    // Upkeep between bursts (spare keycodes given back); called from the key-repeat tick.
    void tick();
    // Where the pointer is, in global display coordinates.
    std::optional<input::Point> pointerLocation();

    // The modifiers the remote side holds down now (its held modifier keys).
    wire::KeyModifiers heldFlags() const;
    // Key-up/down pairs posted for repeats (each repeat posts a release, then a press).
    std::uint64_t repeatsPosted() const { return repeatsPosted_; }

private:
    void postOne(const input::HostEvent& event);
    void postKey(const input::HostEvent::Key& k);
    void postScroll(std::int32_t dx, std::int32_t dy);
    void postText(const std::string& text);
    // Presses and releases modifier keys on the display so exactly `flags` (of shift, control,
    // option and command) are down; `except` bits are left as they are.
    void syncModifiers(wire::KeyModifiers flags, std::uint8_t except = 0);
    void logOnce(const std::string& key, std::string_view text);

    platform_input::InputInjector& injector_;
    Log log_;
    ApplicationOpener openApplication_;
    // Remote modifier key code -> its modifier bit.
    std::map<std::uint16_t, std::uint8_t> heldModifierKeys_;
    // X keycodes this poster holds down, per modifier bit and for every other key.
    std::map<unsigned, std::uint8_t> modifiersDown_;
    std::set<unsigned> keysDown_;
    std::int64_t wheelRemainderX_ = 0;
    std::int64_t wheelRemainderY_ = 0;
    std::set<std::string> logged_;
    std::uint64_t repeatsPosted_ = 0;
};

}  // namespace qm::host
