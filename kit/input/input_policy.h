// What remote input each kind of sender may give this computer: the kinds it sends, the bounds
// its values must keep and how the host treats what passes (positions past the screen's edge,
// the key repeat, the real pointer). A phone and a viewing computer travel one input road; this
// table is where the two differ. Constant data and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::wire {
class WireMessage;
}

namespace qm::input {

enum class InputSender : std::uint8_t { phone, viewingComputer };

// Why a message was refused before it reached the input mapper.
enum class InputRefusal : std::uint8_t {
    notSent,           // a kind this sender does not send as input
    notANumber,        // a position, movement, scroll or scale that is no finite number
    offScreen,         // a position outside the screen, where the sender may not point
    scrollTooLarge,    // a scroll step past the sender's bound
    textTooLong,       // typed text past the bound
    noSuchKey,         // a key code no keyboard has
};

// The words of a refusal in the host's log ("the text is longer than 16384 bytes").
std::string_view describe(InputRefusal refusal);

struct InputPolicy {
    InputSender sender = InputSender::phone;
    std::string_view name;  // "phone", "viewing computer": for the log
    // Every input kind (pointerDelta, scrollPhased, magnify and action among them), and the other
    // kinds its dispatcher lets through, which are counted and make no event; otherwise only the
    // seven a viewer's canvas sends.
    bool everyInputKind = true;
    // A value that is no finite number is refused; otherwise the message is taken and the mapper
    // makes nothing of it (an infinite position is the matching edge). JSON carries no such value,
    // so only a sender inside this program can give one.
    bool refusesNonFinite = false;
    // A position past the screen's edge is held at the edge; otherwise it is refused.
    bool holdsPositionsOnScreen = true;
    // The largest scroll step either way; none: any finite step (the poster caps the wheel clicks
    // of one event).
    std::optional<double> scrollLimit;
    std::size_t typedTextLimit = 16384;  // bytes of UTF-8
    // The host repeats a held key (a phone's keyboard sends one press); a computer's keyboard
    // repeats on its own side, each repeat a key-down of its own.
    bool hostRepeatsKeys = true;
    // With other devices connected, relative moves, clicks and scrolls start from where the
    // pointer really is; a viewing computer points absolutely before it clicks.
    bool followsRealPointer = true;

    static const InputPolicy& of(InputSender sender);

    // Nothing when the message may go on to the mapper; else why not.
    std::optional<InputRefusal> check(const wire::WireMessage& message) const;
};

// Key codes a remote keyboard may send: a Mac keyboard's 0-127 and the PC's Windows key.
bool isRemoteKeyCode(std::uint16_t code);

}  // namespace qm::input
