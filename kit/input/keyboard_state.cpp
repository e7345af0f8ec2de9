#include "kit/input/keyboard_state.h"

#include "kit/wire/wire_message.h"

#include <algorithm>

namespace qm::input {

namespace {

using wire::KeyModifiers;

bool isTyping(const KeyDefinition& key) { return key.kind.tag != KeyDefinition::KindTag::modifier; }
bool isCapsLock(const KeyDefinition& key) {
    return key.kind.tag == KeyDefinition::KindTag::modifier && key.kind.modifiers == KeyModifiers(KeyModifiers::capsLock);
}
bool hasBitOutside(KeyModifiers m, KeyModifiers set) { return !m.isSubset(set); }

wire::WireMessage down(const KeyDefinition& key, KeyModifiers modifiers) {
    return wire::WireMessage(wire::msg::KeyDown{key.keyCode, modifiers});
}
wire::WireMessage up(const KeyDefinition& key, KeyModifiers modifiers) {
    return wire::WireMessage(wire::msg::KeyUp{key.keyCode, modifiers});
}

}  // namespace

KeyboardState::Messages KeyboardState::keyDown(const KeyDefinition& key) {
    pressed_.insert(key.id());
    Messages out;
    if (isTyping(key)) {
        usedWhileHeld_.formUnion(held_);
        for (const auto& waiting : unsent_) out.push_back(down(waiting, active()));
        unsent_.clear();
        out.push_back(down(key, active()));
        return out;
    }
    if (isCapsLock(key)) {
        locked_.formSymmetricDifference(KeyModifiers(KeyModifiers::capsLock));
        out.push_back(down(key, active()));
        return out;
    }
    const KeyModifiers m = key.kind.modifiers;
    held_.formUnion(m);
    usedWhileHeld_.subtract(m);
    if (hasBitOutside(m, holdsBack)) {
        out.push_back(down(key, active()));
        return out;
    }
    const auto id = key.id();
    if (std::none_of(unsent_.begin(), unsent_.end(), [&](const KeyDefinition& k) { return k.id() == id; }))
        unsent_.push_back(key);
    return out;
}

KeyboardState::Messages KeyboardState::keyUp(const KeyDefinition& key) {
    const auto id = key.id();
    const auto sameId = [&](const KeyDefinition& k) { return k.id() == id; };
    Messages out;
    if (pressed_.erase(id) == 0) {
        std::erase_if(unsent_, sameId);
        return out;
    }
    if (isTyping(key)) {
        out.push_back(up(key, active()));
        if (!sticky_.isEmpty()) {
            const auto& all = KeyboardLayout::allKeys();
            const bool typingKeyDown = std::any_of(all.begin(), all.end(), [&](const KeyDefinition& k) {
                return isTyping(k) && pressed_.contains(k.id());
            });
            if (!typingKeyDown) sticky_ = {};
        }
        return out;
    }
    if (isCapsLock(key)) {
        out.push_back(up(key, active()));
        return out;
    }
    const KeyModifiers m = key.kind.modifiers;
    held_.subtract(m);
    if (hasBitOutside(m, usedWhileHeld_)) {
        // A tap: off → sticky → locked → off.
        if (hasBitOutside(m, locked_)) {
            if (hasBitOutside(m, sticky_)) {
                sticky_.formUnion(m);
            } else {
                sticky_.subtract(m);
                locked_.formUnion(m);
            }
        } else {
            locked_.subtract(m);
        }
    }
    const auto waiting = std::find_if(unsent_.begin(), unsent_.end(), sameId);
    if (waiting != unsent_.end()) {
        // Never sent, so not released either.
        unsent_.erase(waiting);
        return out;
    }
    out.push_back(up(key, active()));
    return out;
}

KeyboardState::Messages KeyboardState::sendHeldBack() {
    Messages out;
    if (unsent_.empty()) return out;
    usedWhileHeld_.formUnion(held_);
    for (const auto& waiting : unsent_) out.push_back(down(waiting, active()));
    unsent_.clear();
    return out;
}

KeyboardState::Messages KeyboardState::releaseAll(const std::vector<KeyDefinition>& keys) {
    Messages out;
    for (const auto& key : keys) {
        const auto id = key.id();
        if (!pressed_.contains(id)) continue;
        if (std::any_of(unsent_.begin(), unsent_.end(), [&](const KeyDefinition& k) { return k.id() == id; }))
            continue;
        out.push_back(up(key, locked_));
    }
    pressed_.clear();
    unsent_.clear();
    held_ = {};
    sticky_ = {};
    usedWhileHeld_ = {};
    return out;
}

void KeyboardState::consumeModifiers() {
    usedWhileHeld_.formUnion(held_);
    sticky_ = {};
}

void KeyboardState::clearSticky() { sticky_ = {}; }

}  // namespace qm::input
