/*
 * Appends one Call to a shared list for each injector method, flush and idle included, so that a
 * test can compare the whole sequence or, through inputCalls, just the input.
 */
#include "platform/input/recording_injector.h"

namespace qm::platform_input {

void RecordingInjector::movePointer(int x, int y) {
    calls.push_back(move(x, y));
    // pointer() reads this back, so moves are seen at once.
    location = {x, y};
}
void RecordingInjector::button(unsigned xButton, bool down) { calls.push_back(mouse(xButton, down)); }
void RecordingInjector::wheel(unsigned xButton, unsigned clicks) { calls.push_back(scroll(xButton, clicks)); }
void RecordingInjector::key(unsigned xKeycode, bool down) { calls.push_back(press(xKeycode, down)); }
void RecordingInjector::typeKeysym(std::uint32_t keysym) { calls.push_back(typed(keysym)); }
void RecordingInjector::keysym(std::uint32_t keysym, bool down) { calls.push_back(sym(keysym, down)); }
bool RecordingInjector::displayOff() {
    calls.push_back({Kind::displayOff, 0, 0});
    // The test chooses the answer through hasDisplayPower; the call is recorded either way.
    return hasDisplayPower;
}
void RecordingInjector::flush() { calls.push_back({Kind::flush, 0, 0}); }
void RecordingInjector::idle() { calls.push_back({Kind::idle, 0, 0}); }

std::vector<RecordingInjector::Call> RecordingInjector::inputCalls() const {
    std::vector<Call> out;
    for (const auto& c : calls)
        if (c.kind != Kind::flush && c.kind != Kind::idle) out.push_back(c);
    return out;
}

std::string describe(const RecordingInjector::Call& c) {
    // Indexed by the value of Kind, so the names must stay in the order of that enum. A move to
    // 3,4 reads "move(3,4)".
    static const char* names[] = {"move", "button", "wheel", "key", "typeKeysym", "keysym", "displayOff", "flush", "idle"};
    return std::string(names[static_cast<int>(c.kind)]) + "(" + std::to_string(c.a) + "," + std::to_string(c.b) + ")";
}

}  // namespace qm::platform_input
