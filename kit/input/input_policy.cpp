/*
 * Decides whether a remote message may go on to the mapper, using one of two constant policies
 * picked by sender. check first settles whether the sender may send this kind at all, then tests
 * the message's values. Key codes and text length are tested for both senders, while the other
 * bounds depend on the policy's fields. A refusal comes back as a reason, which describe puts into
 * words.
 */
#include "kit/input/input_policy.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "kit/input/host_platform.h"
#include "kit/wire/input_messages.h"
#include "kit/wire/wire_message.h"

namespace qm::input {

namespace {

namespace msg = wire::msg;

// What a viewer's canvas sends: absolute moves, buttons, plain scrolls, keys and text.
constexpr std::string_view computerKinds[] = {
    msg::PointerMove::codingName, msg::MouseDown::codingName, msg::MouseUp::codingName, msg::Scroll::codingName,
    msg::KeyDown::codingName,     msg::KeyUp::codingName,     msg::TypeText::codingName,
};

// Fields not named here keep their header defaults, which makes the phone the more permissive
// case.
constexpr InputPolicy phonePolicy{
    .sender = InputSender::phone,
    .name = "phone",
};

// typedTextLimit is not named, so the default of 16384 bytes applies here too.
constexpr InputPolicy computerPolicy{
    .sender = InputSender::viewingComputer,
    .name = "viewing computer",
    .everyInputKind = false,
    .refusesNonFinite = true,
    .holdsPositionsOnScreen = false,
    .scrollLimit = 10000,
    .hostRepeatsKeys = false,
    .followsRealPointer = false,
};

bool finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }
bool finite(double a) { return std::isfinite(a); }
// Both edges count as on screen; NaN fails both comparisons and so counts as off screen.
bool onScreen(double v) { return v >= 0 && v <= 1; }

}  // namespace

std::string_view describe(InputRefusal refusal) {
    switch (refusal) {
        case InputRefusal::notSent: return "not input this sender sends";
        case InputRefusal::notANumber: return "a value that is no finite number";
        case InputRefusal::offScreen: return "a position outside the screen";
        case InputRefusal::scrollTooLarge: return "a scroll step past its bound";
        case InputRefusal::textTooLong: return "a text past its bound";
        case InputRefusal::noSuchKey: return "a key code no keyboard has";
    }
    // Reached only by a value outside the enum.
    return "refused";
}

// Codes 128 to 255 are refused; 256 is let in by itself.
bool isRemoteKeyCode(std::uint16_t code) { return code <= 127 || code == PCKey::windows; }

const InputPolicy& InputPolicy::of(InputSender sender) {
    // Any value other than phone gets the stricter computer policy.
    return sender == InputSender::phone ? phonePolicy : computerPolicy;
}

std::optional<InputRefusal> InputPolicy::check(const wire::WireMessage& message) const {
    const auto kind = message.wireKey();
    const auto isInput = std::find(std::begin(msg::inputKinds), std::end(msg::inputKinds), kind) != std::end(msg::inputKinds);
    if (everyInputKind) {
        if (!isInput) return std::nullopt;  // counted by its owner, mapped to nothing
    } else if (std::find(std::begin(computerKinds), std::end(computerKinds), kind) == std::end(computerKinds)) {
        return InputRefusal::notSent;
    }

    if (const auto* m = message.as<msg::PointerMove>()) {
        // Comes before the position test, which would report NaN as off screen.
        if (refusesNonFinite && !finite(m->x, m->y)) return InputRefusal::notANumber;
        if (!holdsPositionsOnScreen && !(onScreen(m->x) && onScreen(m->y))) return InputRefusal::offScreen;
    } else if (const auto* m = message.as<msg::PointerDelta>()) {
        if (refusesNonFinite && !finite(m->dx, m->dy)) return InputRefusal::notANumber;
    } else if (const auto* m = message.as<msg::Scroll>()) {
        if (refusesNonFinite && !finite(m->dx, m->dy)) return InputRefusal::notANumber;
        // Each axis is tested by itself and the bound itself is allowed: with 10000, a step of
        // -10000 passes and 10000.5 does not. NaN exceeds no bound, so only the finite test above
        // can refuse it.
        if (scrollLimit && (std::abs(m->dx) > *scrollLimit || std::abs(m->dy) > *scrollLimit))
            return InputRefusal::scrollTooLarge;
    } else if (const auto* m = message.as<msg::ScrollPhased>()) {
        if (refusesNonFinite && !finite(m->dx, m->dy)) return InputRefusal::notANumber;
        if (scrollLimit && (std::abs(m->dx) > *scrollLimit || std::abs(m->dy) > *scrollLimit))
            return InputRefusal::scrollTooLarge;
    } else if (const auto* m = message.as<msg::Magnify>()) {
        if (refusesNonFinite && !finite(m->scale)) return InputRefusal::notANumber;
    } else if (const auto* m = message.as<msg::KeyDown>()) {
        if (!isRemoteKeyCode(m->keyCode)) return InputRefusal::noSuchKey;
    } else if (const auto* m = message.as<msg::KeyUp>()) {
        if (!isRemoteKeyCode(m->keyCode)) return InputRefusal::noSuchKey;
    } else if (const auto* m = message.as<msg::TypeText>()) {
        // Counts bytes, not characters: 5461 three-byte characters make 16383 and pass, one more
        // makes 16386 and is refused.
        if (m->text.size() > typedTextLimit) return InputRefusal::textTooLong;
    }
    return std::nullopt;
}

}  // namespace qm::input
