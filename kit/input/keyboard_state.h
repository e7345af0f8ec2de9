// The state machine behind the on-screen keyboard: modifiers latch (one tap makes a modifier
// sticky for the next key, a second tap locks it, a third releases it), modifiers held while
// another key is used act as on a real keyboard, and chosen modifiers can be held back until a
// key uses them. Every operation returns the keyDown/keyUp messages to send, in order; each
// carries the modifiers active when it was built. Plain value without locking: an owner that
// reaches it from several threads serialises the calls.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "kit/input/keyboard_layout.h"
#include "kit/wire/input_types.h"

namespace qm::wire {
class WireMessage;
}

namespace qm::input {

class KeyboardState {
public:
    using Messages = std::vector<wire::WireMessage>;

    Messages keyDown(const KeyDefinition& key);
    Messages keyUp(const KeyDefinition& key);
    // The key-downs of held-back modifier keys, in the order pressed.
    Messages sendHeldBack();
    // Key-ups for the shown keys still down (in the order of `keys`), with only the locked
    // modifiers; clears everything but the locked modifiers and `holdsBack`.
    Messages releaseAll(const std::vector<KeyDefinition>& keys);
    // The held modifiers were used by something other than a key: their release is no tap. Ends
    // the sticky modifiers.
    void consumeModifiers();
    void clearSticky();

    const std::set<std::string>& pressed() const { return pressed_; }
    wire::KeyModifiers held() const { return held_; }
    wire::KeyModifiers sticky() const { return sticky_; }
    wire::KeyModifiers locked() const { return locked_; }  // caps lock too while it is on
    wire::KeyModifiers active() const { return held_.unionWith(sticky_).unionWith(locked_); }

    // Modifiers whose key-down waits for the next key that uses them (or sendHeldBack).
    wire::KeyModifiers holdsBack;

    friend bool operator==(const KeyboardState&, const KeyboardState&) = default;

private:
    std::set<std::string> pressed_;  // key ids
    wire::KeyModifiers held_;
    wire::KeyModifiers sticky_;
    wire::KeyModifiers locked_;
    wire::KeyModifiers usedWhileHeld_;
    std::vector<KeyDefinition> unsent_;
};

}  // namespace qm::input
