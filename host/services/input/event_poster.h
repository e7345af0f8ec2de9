// Posts host events as synthetic input on this computer through an input injector: pointer moves
// and buttons, wheel clicks for scrolls, keys with the modifier keys pressed and released to match
// each event's flags (X events carry no flags of their own) and shortcuts made this desktop's
// (localChord: Command+C is Control+C; Command pressed and released alone is the Super key), text typed character by character in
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
    // Does a named action the desktop's own way: nothing when done, else why it is not done
    // here. Absent: no action is done (each logged once).
    using ActionRunner = std::function<std::optional<std::string>(wire::MacAction)>;

    // `log` defaults to the host log.
    explicit EventPoster(platform_input::InputInjector& injector, Log log = {});
    // Lets go of every key and modifier the poster still holds.
    ~EventPoster();
    EventPoster(const EventPoster&) = delete;
    EventPoster& operator=(const EventPoster&) = delete;

    void setApplicationOpener(ApplicationOpener opener) { openApplication_ = std::move(opener); }
    void setActionRunner(ActionRunner runner) { runAction_ = std::move(runner); }
    // Whether the keyboard focus is in a terminal now, where shortcuts take Control+Shift.
    // Absent: never.
    void setTerminalFocus(std::function<bool()> terminalFocused) { terminalFocused_ = std::move(terminalFocused); }

    // Posts one event and hands it to the display server.
    void post(const input::HostEvent& event);
    // Posts events in order with one hand-over at the end.
    void post(const std::vector<input::HostEvent>& events);
    // Posts the releases of a device that lets go of everything it held (its session ended, or
    // it lost control): a Command key among them is not a press of Command alone.
    void letGo(const std::vector<input::HostEvent>& releases);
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
    // Back and forward as applications here take them (Alt+Left, Alt+Right); the rest through
    // the desktop.
    void postAction(wire::MacAction action);
    // Presses and releases modifier keys on the display so exactly `flags` (of shift, control,
    // option and command) are down; `except` bits are left as they are.
    void syncModifiers(wire::KeyModifiers flags, std::uint8_t except = 0);
    void logOnce(const std::string& key, std::string_view text);
    // The modifiers posted for what the remote side holds: with no key going down (Command
    // alone posts nothing, or Alt while the window switcher is open), and for the pointer
    // (Command is Control there, as for a click that adds to a selection).
    wire::KeyModifiers betweenKeys() const;
    wire::KeyModifiers forPointer() const;

    platform_input::InputInjector& injector_;
    Log log_;
    ApplicationOpener openApplication_;
    ActionRunner runAction_;
    // Remote modifier key code -> its modifier bit.
    std::map<std::uint16_t, std::uint8_t> heldModifierKeys_;
    // X keycodes this poster holds down, per modifier bit and for every other key.
    std::map<unsigned, std::uint8_t> modifiersDown_;
    std::set<unsigned> keysDown_;
    // Remote key code -> the X keycode its press became (a shortcut may change the key).
    std::map<std::uint16_t, unsigned> pressedAs_;
    std::function<bool()> terminalFocused_;
    // Command went down and nothing else happened since; Command+Tab opened the switcher.
    bool commandAlone_ = false;
    bool switching_ = false;
    std::int64_t wheelRemainderX_ = 0;
    std::int64_t wheelRemainderY_ = 0;
    std::set<std::string> logged_;
    std::uint64_t repeatsPosted_ = 0;
};

}  // namespace qm::host
