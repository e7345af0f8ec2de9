// The input injector on an X display, through the XTEST extension. While it lives, key repeat
// (XKB RepeatKeys) is off on the "Virtual core XTEST keyboard" device only, so a held synthetic
// key repeats only when the poster says so and the user's own keyboard keeps its repeat.
// Characters missing from the keyboard map are typed through spare keycodes (keycodes with no
// keysym at all), each remapped only once its last event is 50 ms old, since clients read the map
// lazily after the change; spares idle for a second, and all of them at the end, are given back.
// Several injectors on one display (the host server's and desktop sharing's) share the XTEST
// keyboard's setting: the last one to end restores it. One thread per injector; owns its display
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/input/input_injector.h"

namespace qm::platform_input {

class XTestInjector final : public InputInjector {
public:
    static constexpr std::chrono::milliseconds spareRemapGap{50};
    static constexpr std::chrono::milliseconds spareIdleRestore{1000};

    // Opens the display (DISPLAY when empty); nothing, with the reason in `error`, when it cannot
    // be opened or lacks XTEST.
    static std::unique_ptr<XTestInjector> open(const std::string& displayName, std::string* error = nullptr);
    ~XTestInjector() override;
    XTestInjector(const XTestInjector&) = delete;
    XTestInjector& operator=(const XTestInjector&) = delete;

    void movePointer(int x, int y) override;
    std::optional<PointerLocation> pointer() override;
    void button(unsigned xButton, bool down) override;
    void wheel(unsigned xButton, unsigned clicks) override;
    void key(unsigned xKeycode, bool down) override;
    void typeKeysym(std::uint32_t keysym) override;
    void keysym(std::uint32_t keysym, bool down) override;
    bool displayOff() override;
    void flush() override;
    void idle() override;

    // Whether key repeat of the XTEST keyboard is off for this process's injectors on the display
    // (false without XInput/XKB, or when it was off already).
    bool repeatOffOnXTestKeyboard() const { return repeatTurnedOff_; }
    std::size_t spareKeycodeCount() const { return spares_.size(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Display;
    struct Placement {
        unsigned keycode = 0;
        bool shift = false;
    };
    struct Spare {
        unsigned keycode = 0;
        std::uint32_t keysym = 0;  // 0: not mapped
        Clock::time_point lastUse{};
        bool held = false;
    };

    explicit XTestInjector(std::unique_ptr<Display> display);
    void readKeyboardMap();
    void turnRepeatOffOnXTestKeyboard();
    void drainEvents();
    // A spare keycode mapped to the keysym, remapping the longest idle one when needed.
    Spare* spareFor(std::uint32_t keysym);
    void restoreSpare(Spare& spare);
    std::optional<Placement> placementOf(std::uint32_t keysym) const;

    std::unique_ptr<Display> display_;
    std::unordered_map<std::uint32_t, Placement> placements_;
    std::vector<Spare> spares_;
    unsigned shiftKeycode_ = 0;
    int xtestKeyboardId_ = -1;
    bool repeatTurnedOff_ = false;
};

}  // namespace qm::platform_input
