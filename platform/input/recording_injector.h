// An input injector for tests that records every call in order and moves a pretend pointer.
// Plain value; one thread.
#pragma once

#include <string>
#include <vector>

#include "platform/input/input_injector.h"

namespace qm::platform_input {

class RecordingInjector final : public InputInjector {
public:
    enum class Kind { move, button, wheel, key, typeKeysym, keysym, displayOff, flush, idle };
    struct Call {
        Kind kind = Kind::move;
        long long a = 0;  // x, button, keycode or keysym
        long long b = 0;  // y, down (1/0) or clicks
        friend bool operator==(const Call&, const Call&) = default;
    };

    static Call move(int x, int y) { return {Kind::move, x, y}; }
    static Call press(unsigned keycode, bool down) { return {Kind::key, keycode, down ? 1 : 0}; }
    static Call mouse(unsigned b, bool down) { return {Kind::button, b, down ? 1 : 0}; }
    static Call scroll(unsigned b, unsigned clicks) { return {Kind::wheel, b, clicks}; }
    static Call typed(std::uint32_t keysym) { return {Kind::typeKeysym, keysym, 0}; }
    static Call sym(std::uint32_t keysym, bool down) { return {Kind::keysym, keysym, down ? 1 : 0}; }

    void movePointer(int x, int y) override;
    std::optional<PointerLocation> pointer() override { return location; }
    void button(unsigned xButton, bool down) override;
    void wheel(unsigned xButton, unsigned clicks) override;
    void key(unsigned xKeycode, bool down) override;
    void typeKeysym(std::uint32_t keysym) override;
    void keysym(std::uint32_t keysym, bool down) override;
    bool displayOff() override;
    void flush() override;
    void idle() override;

    // The calls without flush and idle, for comparing input sequences.
    std::vector<Call> inputCalls() const;
    void clear() { calls.clear(); }

    std::vector<Call> calls;
    PointerLocation location;
    bool hasDisplayPower = false;
};

std::string describe(const RecordingInjector::Call& call);

}  // namespace qm::platform_input
