/*
 * Drives a compositor's virtual pointer, virtual keyboard and output power control over one
 * Wayland connection. make binds the managers and creates the devices on the connection's thread;
 * after that a VirtualInjector posts each input as a step that runs there on the shared Impl, in
 * which the devices, the keymap and the list of held keys live. Only the last pointer position is
 * read and written from other threads, under a mutex. A character goes through placeOf, which
 * finds its key or binds a spare one, and then through press, which keeps keymap, held keys and
 * modifiers in step.
 */
#include "platform/input/virtual_input.h"

#include "platform/input/evdev_buttons.h"

#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/wayland/connection.h"
#include "platform/wayland/keymap.h"
#include "platform/wayland/shm_buffer.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-output-power-management-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace qm::platform_input {

namespace {

using Clock = std::chrono::steady_clock;
// Counted from lastSpareUse but looked at only when idle() runs, so spares can stay bound for
// longer.
constexpr auto spareIdle = std::chrono::seconds(1);

// Milliseconds cut to 32 bits, which wrap around after about 49.7 days; the protocols use them as
// event times with no fixed starting point.
std::uint32_t virtualInputTime() {
    return std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}


}  // namespace

struct VirtualInput::Impl {
    std::shared_ptr<platform_wayland::Connection> connection;
    std::function<void(std::string_view)> log;
    // The connection thread's.
    zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    zwlr_output_power_manager_v1* powerManager = nullptr;
    // Set before the keyboard is created, so wherever keyboard is not null the keymap may be used
    // without a check of its own.
    std::unique_ptr<platform_wayland::Keymap> keymap;
    // The modifier state last sent to the compositor; tellModifiers compares with it and sends
    // only changes.
    platform_wayland::Keymap::Modifiers told;
    Clock::time_point lastSpareUse{};
    // Each keycode stands here at most once. While the list is not empty, idle() leaves the keymap
    // alone.
    std::vector<unsigned> held;  // keycodes down
    bool loggedUntypable = false;
    // Any thread's.
    mutable std::mutex mutex;
    // The last position asked for through any injector on this VirtualInput, guarded by mutex.
    std::optional<PointerLocation> last;

    // Must run on the connection's thread, which owns these objects. It serves both a failed make
    // and the destructor.
    void destroy() {
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
        if (pointerManager) zwlr_virtual_pointer_manager_v1_destroy(pointerManager);
        if (powerManager) zwlr_output_power_manager_v1_destroy(powerManager);
        // The keyboard manager has no destructor request.
        if (keyboardManager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboardManager));
        // With the pointers cleared, the methods that test them do nothing from here on, and a
        // second destroy() finds nothing to free.
        keyboard = nullptr;
        pointer = nullptr;
        pointerManager = nullptr;
        powerManager = nullptr;
        keyboardManager = nullptr;
    }

    void uploadKeymap() {
        const auto& text = keymap->text();
        // The size counts the terminating zero, and the same size is announced to the compositor
        // below.
        const int fd = platform_wayland::sealedMemory(text.c_str(), text.size() + 1, "quillmere-keymap");
        if (fd < 0) return;
        // libwayland duplicates the descriptor while it queues the request, so ours can be closed
        // straight afterwards.
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, std::uint32_t(text.size() + 1));
        ::close(fd);
    }

    void tellModifiers(const platform_wayland::Keymap::Modifiers& now) {
        if (now == told) return;
        told = now;
        zwp_virtual_keyboard_v1_modifiers(keyboard, now.depressed, now.latched, now.locked, now.group);
    }

    void press(unsigned keycode, bool down) {
        if (!keyboard || keycode < 8 || keycode > 255) return;
        // A repeated press is still sent but is not listed twice, so a single release clears the
        // key.
        const auto found = std::find(held.begin(), held.end(), keycode);
        if (down && found == held.end()) held.push_back(keycode);
        if (!down && found != held.end()) held.erase(found);
        // The keymap works out the modifier state that follows from this key. The key event goes
        // out first and the new modifiers after it, so a Shift press affects the keys that come
        // after it.
        const auto modifiers = keymap->press(keycode, down);
        // The protocol counts from evdev's zero: X keycode 50 is sent as 42.
        zwp_virtual_keyboard_v1_key(keyboard, virtualInputTime(), keycode - 8,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        tellModifiers(modifiers);
    }

    // The key of a keysym, a spare one bound for it when no key types it.
    std::optional<platform_wayland::Keymap::Place> placeOf(std::uint32_t keysym, bool firstLevelOnly) {
        auto place = keymap->find(keysym);
        // A caller that sets firstLevelOnly presses the key alone, without modifiers. A keysym
        // that the map gives only with Shift, such as A, is therefore refused here and goes on to
        // a spare key.
        if (place && (!firstLevelOnly || place->modifiers.empty())) return place;
        const auto spare = keymap->bindSpare(keysym);
        if (!spare) {
            if (!loggedUntypable && log) log("remote input: the virtual keyboard has no spare key for a character");
            loggedUntypable = true;
            return std::nullopt;
        }
        // The compositor needs the new map before the caller presses the key, or it would read the
        // keycode with the old one.
        uploadKeymap();
        lastSpareUse = Clock::now();
        return keymap->find(keysym);
    }

    void type(std::uint32_t keysym) {
        if (!keyboard) return;
        const auto place = placeOf(keysym, false);
        if (!place) return;
        // Any typing while spares are bound renews their time, even when this character has an
        // ordinary key, so the map is not swapped back in the middle of a text.
        if (keymap->hasSpareBindings()) lastSpareUse = Clock::now();
        // Modifiers go down before the key and come up after it in reverse order. An A on the "us"
        // map becomes Shift down, a down, a up, Shift up.
        for (const unsigned modifier : place->modifiers) press(modifier, true);
        press(place->keycode, true);
        press(place->keycode, false);
        for (auto it = place->modifiers.rbegin(); it != place->modifiers.rend(); ++it) press(*it, false);
    }

    // Sends one half of a key stroke, so press and release are separate calls and no modifiers are
    // added.
    void keysym(std::uint32_t keysym, bool down) {
        if (!keyboard) return;
        const auto place = placeOf(keysym, true);
        if (!place) return;
        if (keymap->hasSpareBindings()) lastSpareUse = Clock::now();
        press(place->keycode, down);
    }

    void idle() {
        // Spares are not taken back while any key is down: the held key could be one of them, and
        // its release would then meet a map in which it has no meaning.
        if (!keyboard || !keymap->hasSpareBindings() || !held.empty()) return;
        if (Clock::now() - lastSpareUse < spareIdle) return;
        keymap->releaseSpares();
        uploadKeymap();
    }

    void move(int x, int y) {
        if (!pointer) return;
        // The box around every output: absolute moves are mapped onto it.
        const auto outputs = connection->outputs();
        if (outputs.empty()) return;
        // Starts from the first output rather than from zero, since the layout may begin at a
        // negative position or away from the origin.
        int left = outputs[0].logical.x, top = outputs[0].logical.y;
        int right = left + outputs[0].logical.width, bottom = top + outputs[0].logical.height;
        for (const auto& o : outputs) {
            left = std::min(left, o.logical.x);
            top = std::min(top, o.logical.y);
            right = std::max(right, o.logical.x + o.logical.width);
            bottom = std::max(bottom, o.logical.y + o.logical.height);
        }
        // The far edges are exclusive, hence the -1. Subtracting the corner after the clamp keeps
        // the values from going negative before the unsigned casts. With outputs covering x from
        // -1280 to 1920, x = 100 is sent as 1380 of 3200, and x = 5000 as 3199.
        const int px = std::clamp(x, left, right - 1) - left, py = std::clamp(y, top, bottom - 1) - top;
        zwlr_virtual_pointer_v1_motion_absolute(pointer, virtualInputTime(), std::uint32_t(px), std::uint32_t(py),
                                                std::uint32_t(right - left), std::uint32_t(bottom - top));
        // The frame closes the group of events that the compositor treats as one pointer update.
        zwlr_virtual_pointer_v1_frame(pointer);
    }

    void button(unsigned xButton, bool down) {
        const auto code = evdevButtonOf(xButton);
        if (!pointer || !code) return;
        zwlr_virtual_pointer_v1_button(pointer, virtualInputTime(), *code,
                                       down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer);
    }

    void wheel(unsigned xButton, unsigned clicks) {
        if (!pointer || xButton < 4 || xButton > 7 || clicks == 0) return;
        const auto axis = xButton <= 5 ? WL_POINTER_AXIS_VERTICAL_SCROLL : WL_POINTER_AXIS_HORIZONTAL_SCROLL;
        // Up and left are negative, so two clicks of button 4 give two frames, each with a
        // distance of -15 and a step of -1.
        const int step = (xButton == 4 || xButton == 6) ? -1 : 1;
        // Click by click, each in a frame of its own and 15 units long, as a mouse wheel sends
        // them (some toolkits take one scroll from a frame, whatever its count).
        for (unsigned i = 0; i < clicks; ++i) {
            zwlr_virtual_pointer_v1_axis_source(pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
            zwlr_virtual_pointer_v1_axis_discrete(pointer, virtualInputTime(), axis, wl_fixed_from_int(15 * step), step);
            zwlr_virtual_pointer_v1_frame(pointer);
        }
    }

    void power(bool on) {
        if (!powerManager) return;
        for (const auto& o : connection->outputs()) {
            // An output that the connection has no object for is passed over; the others are still
            // switched.
            wl_output* output = connection->output(o.id);
            if (!output) continue;
            auto* control = zwlr_output_power_manager_v1_get_output_power(powerManager, output);
            zwlr_output_power_v1_set_mode(control, on ? ZWLR_OUTPUT_POWER_V1_MODE_ON : ZWLR_OUTPUT_POWER_V1_MODE_OFF);
            zwlr_output_power_v1_destroy(control);
        }
    }
};

VirtualInput::VirtualInput(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

VirtualInput::~VirtualInput() {
    // The step holds a reference of its own, so Impl stays alive until its objects have been
    // destroyed on the connection's thread.
    auto impl = impl_;
    impl->connection->call([impl] { impl->destroy(); });
}

std::shared_ptr<VirtualInput> VirtualInput::make(std::shared_ptr<platform_wayland::Connection> connection,
                                                 std::function<void(std::string_view)> log, std::string* problem) {
    if (!connection) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->connection = connection;
    impl->log = std::move(log);
    std::string why;
    // call() gives back the step's result, so it returns after the step has run and the references
    // to locals stay valid.
    const bool made = connection->call([&impl, &why] {
        auto& i = *impl;
        auto& c = *i.connection;
        i.pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            c.bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
        i.keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            c.bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        // Optional: without it make still succeeds, and powerOutputs answers false.
        i.powerManager = static_cast<zwlr_output_power_manager_v1*>(c.bind(&zwlr_output_power_manager_v1_interface, 1));
        if (i.pointerManager) i.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(i.pointerManager, c.seat());
        // The protocol lets a virtual pointer do without a seat, but a virtual keyboard must have
        // one.
        if (i.keyboardManager && c.seat()) {
            i.keymap = platform_wayland::Keymap::fromLayout("us", &why);
            if (i.keymap) {
                i.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(i.keyboardManager, c.seat());
                i.uploadKeymap();
            }
        }
        // One of the two devices is enough. With neither, the managers are destroyed here, because
        // no VirtualInput exists yet whose destructor would do it.
        if (!i.pointer && !i.keyboard) {
            if (why.empty()) why = "the compositor offers no virtual pointer or keyboard";
            i.destroy();
            return false;
        }
        // A refusal (the compositor may let only some clients make devices) ends the connection.
        return c.roundtrip();
    });
    if (!made) {
        // An empty reason means that a device was created but the round trip failed.
        if (problem) *problem = why.empty() ? "the compositor refused a virtual pointer or keyboard" : why;
        return nullptr;
    }
    return std::shared_ptr<VirtualInput>(new VirtualInput(std::move(impl)));
}

// The device pointers belong to the connection's thread, so even this simple test runs there and
// the caller waits for the answer.
bool VirtualInput::hasPointer() const {
    return impl_->connection->call([impl = impl_] { return impl->pointer != nullptr; });
}

bool VirtualInput::hasKeyboard() const {
    return impl_->connection->call([impl = impl_] { return impl->keyboard != nullptr; });
}

bool VirtualInput::powerOutputs(bool on) {
    return impl_->connection->call([impl = impl_, on] {
        if (!impl->powerManager) return false;
        impl->power(on);
        // Says that the requests were made, not that each output followed them.
        return true;
    });
}

namespace {

class VirtualInjector final : public InputInjector {
public:
    explicit VirtualInjector(std::shared_ptr<VirtualInput> input) : input_(std::move(input)) {}

    void movePointer(int x, int y) override {
        auto& i = impl();
        {
            // Written before the move is posted, so a pointer() call straight after this one gives
            // the new position although the move may still be queued. The lock is released before
            // posting.
            std::lock_guard lock(i.mutex);
            i.last = PointerLocation{x, y};
        }
        post([x, y](VirtualInput::Impl& i) { i.move(x, y); });
    }
    std::optional<PointerLocation> pointer() override {
        auto& i = impl();
        std::lock_guard lock(i.mutex);
        return i.last;
    }
    void button(unsigned xButton, bool down) override {
        post([xButton, down](VirtualInput::Impl& i) { i.button(xButton, down); });
    }
    void wheel(unsigned xButton, unsigned clicks) override {
        post([xButton, clicks](VirtualInput::Impl& i) { i.wheel(xButton, clicks); });
    }
    void key(unsigned xKeycode, bool down) override {
        post([xKeycode, down](VirtualInput::Impl& i) { i.press(xKeycode, down); });
    }
    void typeKeysym(std::uint32_t keysym) override {
        post([keysym](VirtualInput::Impl& i) { i.type(keysym); });
    }
    void keysym(std::uint32_t keysym, bool down) override {
        post([keysym, down](VirtualInput::Impl& i) { i.keysym(keysym, down); });
    }
    // Goes through call() rather than post(), because the caller needs the answer.
    bool displayOff() override { return input_->powerOutputs(false); }
    // Each call's events leave the connection's thread as they are made.
    void flush() override {}
    void idle() override {
        post([](VirtualInput::Impl& i) { i.idle(); });
    }

private:
    VirtualInput::Impl& impl() { return input_->impl(); }
    // Each posted step carries a reference to the VirtualInput, so steps still queued when the
    // injector is destroyed find their Impl alive.
    template <class F>
    void post(F&& step) {
        auto& i = impl();
        i.connection->post([input = input_, step = std::forward<F>(step)] { step(input->impl()); });
    }

    std::shared_ptr<VirtualInput> input_;
};

}  // namespace

std::unique_ptr<InputInjector> openVirtualInjector(std::shared_ptr<VirtualInput> input) {
    if (!input) return nullptr;
    return std::make_unique<VirtualInjector>(std::move(input));
}

}  // namespace qm::platform_input
