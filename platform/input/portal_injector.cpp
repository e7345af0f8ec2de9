/*
 * Turns injector calls into notifications on one shared portal session for keyboard and pointer.
 * PortalInput fills a Kind with callbacks and texts and hands it to a PortalSessionOwner, which
 * permission, ask and session then pass through to. A PortalInjector shares the PortalInput and
 * fetches the live session anew inside each input call, so it keeps no session between calls and
 * drops the input when it gets none. Its own state is just the last position asked for.
 */
#include "platform/input/portal_injector.h"

#include <thread>

#include "platform/input/evdev_buttons.h"
#include "platform/portal/portal_session.h"

namespace qm::platform_input {

using platform_portal::Permission;
using platform_portal::PortalSession;

namespace {

// The left Shift key in evdev numbering, which keyboardKeycode takes; the X keycode of the same
// key is 50.
constexpr int evdevShift = 42;


}  // namespace

PortalInput::PortalInput(Environment environment) {
    platform_portal::PortalSessionOwner::Kind kind;
    kind.name = "remote input";
    kind.threadName = "rdp";
    // The probe holds its own reference to the bus and so does not depend on this PortalInput.
    kind.probe = [bus = environment.bus] {
        return PortalSession::missing(bus, PortalSession::Request::Kind::remoteDesktop);
    };
    kind.startsOnUse = true;
    kind.request = [](const std::string&) {
        // The monitor streams asked for here, several if the person picks them, carry the areas
        // that movePointer maps positions onto.
        PortalSession::Request request;
        request.kind = PortalSession::Request::Kind::remoteDesktop;
        request.sourceTypes = platform_portal::source_type::monitor;
        request.multipleSources = true;
        request.cursorMode = platform_portal::cursor_mode::hidden;
        return request;
    };
    kind.granted = [warmUp = environment.warmUp](Live& live, const PortalSession::Started&) {
        // The compositor makes the session's keyboard and pointer at their first events, which it
        // drops: a lone Shift, and a pointer nudged there and back.
        live.session->keyboardKeycode(evdevShift, true);
        live.session->keyboardKeycode(evdevShift, false);
        live.session->pointerMotion(1, 0);
        live.session->pointerMotion(-1, 0);
        std::this_thread::sleep_for(warmUp);
        return "allowed (" + std::to_string(live.streams.size()) + " screen(s))";
    };
    kind.refusedDetail = "the person did not allow remote control";
    kind.afterEnd = Permission{Permission::State::refused, "the person ended remote control"};
    kind.endedNote = "; it is asked for again from Quillmere Host's window";
    owner_ = std::make_unique<platform_portal::PortalSessionOwner>(
        platform_portal::PortalSessionOwner::Environment{environment.bus, environment.log, environment.changed},
        std::move(kind));
}

PortalInput::~PortalInput() = default;

Permission PortalInput::permission() const { return owner_->permission(); }

void PortalInput::ask() { owner_->ask(); }

std::shared_ptr<PortalInput::Live> PortalInput::session(bool askWhenNeeded) { return owner_->current(askWhenNeeded); }

namespace {

class PortalInjector final : public InputInjector {
public:
    explicit PortalInjector(std::shared_ptr<PortalInput> input) : input_(std::move(input)) {}

    void movePointer(int x, int y) override {
        // Stored before the session is looked up, so pointer() answers with the last position
        // asked for even when the move itself was dropped.
        last_ = PointerLocation{x, y};
        auto live = input_->session(true);
        if (!live) return;
        // The stream whose screen holds the point, in that screen's own pixels.
        const platform_portal::PortalStream* target = nullptr;
        // Right and bottom edges are exclusive: a screen at 0 with width 1920 holds x from 0 to
        // 1919, and 1920 belongs to its neighbour. Streams without an area cannot be matched.
        for (const auto& stream : live->streams) {
            if (!stream.area) continue;
            const auto& a = *stream.area;
            if (x >= a.x && y >= a.y && x < a.x + a.width && y < a.y + a.height) target = &stream;
        }
        // A point on no known screen goes to the first stream.
        if (!target && !live->streams.empty()) target = &live->streams.front();
        if (!target) return;
        // The portal counts from the stream's own corner: with a screen at 1920,0 the point
        // 2000,50 is sent as 80,50. Without an area the position goes out unchanged.
        const int left = target->area ? target->area->x : 0, top = target->area ? target->area->y : 0;
        live->session->pointerMotionAbsolute(target->node, double(x - left), double(y - top));
    }
    std::optional<PointerLocation> pointer() override { return last_; }
    void button(unsigned xButton, bool down) override {
        const auto code = evdevButtonOf(xButton);
        auto live = input_->session(true);
        if (code && live) live->session->pointerButton(int(*code), down);
    }
    void wheel(unsigned xButton, unsigned clicks) override {
        if (xButton < 4 || xButton > 7 || clicks == 0) return;
        auto live = input_->session(true);
        if (!live) return;
        // Axis 0 is vertical and 1 horizontal. Buttons 4 and 6 (up and left) count negative, so
        // three clicks of button 4 become axis 0 with -3 steps.
        const std::uint32_t axis = xButton <= 5 ? 0 : 1;
        const int steps = (xButton == 4 || xButton == 6) ? -int(clicks) : int(clicks);
        live->session->pointerAxisDiscrete(axis, steps);
    }
    void key(unsigned xKeycode, bool down) override {
        if (xKeycode < 8 || xKeycode > 255) return;
        if (auto live = input_->session(true)) live->session->keyboardKeycode(int(xKeycode) - 8, down);
    }
    void typeKeysym(std::uint32_t keysym) override {
        // Press and release go to the same session object, even if the owner's current session
        // changes in between.
        auto live = input_->session(true);
        if (!live) return;
        live->session->keyboardKeysym(keysym, true);
        live->session->keyboardKeysym(keysym, false);
    }
    void keysym(std::uint32_t keysym, bool down) override {
        if (auto live = input_->session(true)) live->session->keyboardKeysym(keysym, down);
    }
    // The portal has no display power.
    bool displayOff() override { return false; }
    // Every notification is flushed as it is sent.
    void flush() override {}
    void idle() override {}

private:
    std::shared_ptr<PortalInput> input_;
    std::optional<PointerLocation> last_;
};

}  // namespace

std::unique_ptr<InputInjector> openPortalInjector(std::shared_ptr<PortalInput> input) {
    return std::make_unique<PortalInjector>(std::move(input));
}

}  // namespace qm::platform_input
