#include "kit/input/keyboard_state.h"

#include "kit/wire/wire_message.h"

#include <gtest/gtest.h>

namespace qm::input {
namespace {

using wire::KeyModifiers;

// A message as "down 56 +1" / "up 0 +0": direction, key code, modifier bits.
std::vector<std::string> lines(const KeyboardState::Messages& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        if (const auto* d = m.as<wire::msg::KeyDown>())
            out.push_back("down " + std::to_string(d->keyCode) + " +" + std::to_string(d->modifiers.rawValue));
        else if (const auto* u = m.as<wire::msg::KeyUp>())
            out.push_back("up " + std::to_string(u->keyCode) + " +" + std::to_string(u->modifiers.rawValue));
        else
            out.push_back("other");
    }
    return out;
}
using L = std::vector<std::string>;

const KeyDefinition& key(std::uint16_t code) {
    for (const auto& k : KeyboardLayout::allKeys())
        if (k.keyCode == code) return k;
    throw std::runtime_error("no key");
}
const KeyDefinition& shiftKey = key(56);
const KeyDefinition& commandKey = key(55);
const KeyDefinition& capsKey = key(57);
const KeyDefinition& aKey = key(0);
const KeyDefinition& bKey = key(11);
const KeyDefinition& cKey = key(8);

TEST(KeyboardState, ShiftLatchesOffStickyLockedOff) {
    KeyboardState s;
    EXPECT_EQ(lines(s.keyDown(shiftKey)), L{"down 56 +1"});
    EXPECT_EQ(lines(s.keyUp(shiftKey)), L{"up 56 +1"});
    EXPECT_EQ(s.sticky(), KeyModifiers(KeyModifiers::shift));
    EXPECT_EQ(lines(s.keyDown(aKey)), L{"down 0 +1"});
    EXPECT_EQ(lines(s.keyUp(aKey)), L{"up 0 +1"});
    EXPECT_TRUE(s.sticky().isEmpty());
    EXPECT_EQ(lines(s.keyDown(aKey)), L{"down 0 +0"});
    EXPECT_EQ(lines(s.keyUp(aKey)), L{"up 0 +0"});

    // Two taps lock, a third releases.
    s.keyDown(shiftKey);
    s.keyUp(shiftKey);
    s.keyDown(shiftKey);
    EXPECT_EQ(lines(s.keyUp(shiftKey)), L{"up 56 +1"});
    EXPECT_EQ(s.locked(), KeyModifiers(KeyModifiers::shift));
    EXPECT_TRUE(s.sticky().isEmpty());
    // Typing keeps a locked shift.
    s.keyDown(aKey);
    EXPECT_EQ(lines(s.keyUp(aKey)), L{"up 0 +1"});
    EXPECT_EQ(s.locked(), KeyModifiers(KeyModifiers::shift));
    s.keyDown(shiftKey);
    EXPECT_EQ(lines(s.keyUp(shiftKey)), L{"up 56 +0"});
    EXPECT_TRUE(s.locked().isEmpty());
    EXPECT_EQ(s, KeyboardState{});
}

TEST(KeyboardState, HeldModifiersDoNotLatch) {
    KeyboardState s;
    s.keyDown(shiftKey);
    EXPECT_EQ(lines(s.keyDown(aKey)), L{"down 0 +1"});
    EXPECT_EQ(lines(s.keyUp(aKey)), L{"up 0 +1"});
    EXPECT_EQ(lines(s.keyUp(shiftKey)), L{"up 56 +0"});
    EXPECT_TRUE(s.active().isEmpty());

    // consumeModifiers: the pointer used the held shift.
    s.keyDown(shiftKey);
    s.consumeModifiers();
    s.keyUp(shiftKey);
    EXPECT_TRUE(s.sticky().isEmpty());
}

TEST(KeyboardState, StickyEndsWhenTheLastTypingKeyIsReleased) {
    KeyboardState s;
    s.keyDown(shiftKey);
    s.keyUp(shiftKey);
    s.keyDown(aKey);
    s.keyDown(bKey);
    EXPECT_EQ(lines(s.keyUp(aKey)), L{"up 0 +1"});
    EXPECT_EQ(s.sticky(), KeyModifiers(KeyModifiers::shift));
    EXPECT_EQ(lines(s.keyUp(bKey)), L{"up 11 +1"});
    EXPECT_TRUE(s.sticky().isEmpty());
    // A pressed id outside the layout does not keep it either.
    s.keyDown(shiftKey);
    s.keyUp(shiftKey);
    s.keyDown(KeyDefinition{"zz", std::nullopt, 300, KeyDefinition::Kind::special(), 1});
    s.keyDown(aKey);
    s.keyUp(aKey);
    EXPECT_TRUE(s.sticky().isEmpty());
    s.clearSticky();
}

TEST(KeyboardState, HeldBackModifiers) {
    KeyboardState s;
    s.holdsBack = KeyModifiers(KeyModifiers::command);
    EXPECT_EQ(lines(s.keyDown(commandKey)), L{});
    EXPECT_EQ(lines(s.keyDown(cKey)), (L{"down 55 +8", "down 8 +8"}));
    EXPECT_EQ(lines(s.keyUp(cKey)), L{"up 8 +8"});
    EXPECT_EQ(lines(s.keyUp(commandKey)), L{"up 55 +0"});
    EXPECT_TRUE(s.sticky().isEmpty());

    // Tapped alone: nothing on either edge, and command is sticky for the next key.
    EXPECT_EQ(lines(s.keyDown(commandKey)), L{});
    EXPECT_EQ(lines(s.keyUp(commandKey)), L{});
    EXPECT_EQ(s.sticky(), KeyModifiers(KeyModifiers::command));
    EXPECT_EQ(lines(s.keyDown(cKey)), L{"down 8 +8"});
    s.keyUp(cKey);

    // Sent on request; its release then goes out and does not latch.
    s.keyDown(commandKey);
    EXPECT_EQ(lines(s.keyDown(commandKey)), L{});  // pressed again while waiting: still one
    EXPECT_EQ(lines(s.sendHeldBack()), L{"down 55 +8"});
    EXPECT_EQ(lines(s.sendHeldBack()), L{});
    EXPECT_EQ(lines(s.keyUp(commandKey)), L{"up 55 +0"});
    EXPECT_TRUE(s.sticky().isEmpty());

    // A modifier with a bit outside holdsBack goes down at once.
    EXPECT_EQ(lines(s.keyDown(shiftKey)), L{"down 56 +1"});
}

TEST(KeyboardState, CapsLockAndReleases) {
    KeyboardState s;
    EXPECT_EQ(lines(s.keyDown(capsKey)), L{"down 57 +32"});
    EXPECT_EQ(lines(s.keyUp(capsKey)), L{"up 57 +32"});
    EXPECT_EQ(lines(s.keyDown(capsKey)), L{"down 57 +0"});
    s.keyUp(capsKey);
    s.keyDown(capsKey);
    s.keyUp(capsKey);

    // A key that is not down: nothing, and nothing changes.
    const KeyboardState before = s;
    EXPECT_EQ(lines(s.keyUp(aKey)), L{});
    EXPECT_EQ(s, before);

    s.keyDown(shiftKey);
    s.keyDown(aKey);
    EXPECT_EQ(lines(s.releaseAll(KeyboardLayout::allKeys())), (L{"up 0 +32", "up 56 +32"}));
    EXPECT_EQ(s.locked(), KeyModifiers(KeyModifiers::capsLock));
    EXPECT_TRUE(s.pressed().empty());
    EXPECT_TRUE(s.held().isEmpty());

    // A held-back key that was never sent is not released; its waiting entry goes too.
    s.holdsBack = KeyModifiers(KeyModifiers::command);
    s.keyDown(commandKey);
    s.keyDown(shiftKey);
    EXPECT_EQ(lines(s.releaseAll(KeyboardLayout::allKeys())), (L{"up 56 +32"}));
    EXPECT_EQ(lines(s.keyDown(cKey)), (L{"down 8 +32"}));
}

}  // namespace
}  // namespace qm::input
