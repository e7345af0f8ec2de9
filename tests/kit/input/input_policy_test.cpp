// What each sender's input may be: one table of messages, each with what a phone's and a viewing
// computer's policy say of it.
#include "kit/input/input_policy.h"
#include "kit/input/host_platform.h"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kit/wire/input_messages.h"
#include "kit/wire/state_messages.h"
#include "kit/wire/wire_message.h"

namespace qm::input {
namespace {

namespace msg = wire::msg;
using R = InputRefusal;

TEST(InputPolicy, EachSendersKindsAndBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::optional<R> ok;
    const auto times = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    struct Row {
        wire::WireMessage message;
        std::optional<R> phone, computer;
    };
    const Row rows[] = {
        {msg::PointerMove{0, 0}, ok, ok},
        {msg::PointerMove{1, 1}, ok, ok},
        // A phone's finger runs past the edge and is held there; a computer points inside.
        {msg::PointerMove{1.0001, 0.5}, ok, R::offScreen},
        {msg::PointerMove{0.5, -3}, ok, R::offScreen},
        // A phone's is taken and makes nothing (or, infinite, the edge); a computer's is refused.
        {msg::PointerMove{nan, 0.5}, ok, R::notANumber},
        {msg::PointerMove{0.5, -inf}, ok, R::notANumber},
        {msg::PointerDelta{40, -40}, ok, R::notSent},
        {msg::PointerDelta{inf, 0}, ok, R::notSent},
        {msg::Scroll{10000, -10000, false}, ok, ok},
        {msg::Scroll{0, 10000.5, true}, ok, R::scrollTooLarge},
        {msg::Scroll{0, 1e308, false}, ok, R::scrollTooLarge},
        {msg::Scroll{nan, 0, false}, ok, R::notANumber},
        {msg::Scroll{0, -inf, false}, ok, R::notANumber},
        {msg::ScrollPhased{0, 12, ScrollPhase::changed}, ok, R::notSent},
        {msg::ScrollPhased{0, nan, ScrollPhase::changed}, ok, R::notSent},
        {msg::Magnify{1.2}, ok, R::notSent},
        {msg::Magnify{inf}, ok, R::notSent},
        {msg::KeyDown{0, {}}, ok, ok},
        {msg::KeyDown{127, {}}, ok, ok},
        {msg::KeyDown{PCKey::windows, {}}, ok, ok},
        {msg::KeyDown{128, {}}, R::noSuchKey, R::noSuchKey},
        {msg::KeyUp{65535, {}}, R::noSuchKey, R::noSuchKey},
        {msg::MouseDown{wire::MouseButton::right}, ok, ok},
        {msg::MouseUp{wire::MouseButton::left}, ok, ok},
        {msg::TypeText{""}, ok, ok},
        {msg::TypeText{std::string(16384, 'x')}, ok, ok},
        {msg::TypeText{std::string(16385, 'x')}, R::textTooLong, R::textTooLong},
        // The bound is of bytes, not characters: 8,193 two-byte characters are past it.
        {msg::TypeText{times("\u00e9", 8192)}, ok, ok},
        {msg::TypeText{times("\u00e9", 8193)}, R::textTooLong, R::textTooLong},
        {msg::Action{wire::MacAction::volumeUp}, ok, R::notSent},
        // What a phone's dispatcher routes to its input path besides input is counted there and
        // makes no event; a viewing computer's session passes only input on.
        {msg::SetSmartClick{true}, ok, R::notSent},
        {msg::Unlock{}, ok, R::notSent},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(InputPolicy::of(InputSender::phone).check(row.message), row.phone) << row.message.wireKey();
        EXPECT_EQ(InputPolicy::of(InputSender::viewingComputer).check(row.message), row.computer)
            << row.message.wireKey();
    }
}

}  // namespace
}  // namespace qm::input
