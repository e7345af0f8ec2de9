#include "platform/input/kwin_fake_input.h"

#include <sys/mman.h>
#include <cstring>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "fake-input-client-protocol.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/keymap.h"

namespace qm::platform_input {

namespace {

std::optional<std::uint32_t> fakeInputButton(unsigned xButton) {
    switch (xButton) {
        case 1: return 0x110;
        case 2: return 0x112;
        case 3: return 0x111;
        case 8: return 0x113;
        case 9: return 0x114;
        default: return std::nullopt;
    }
}

}  // namespace

struct KWinFakeInput::Impl {
    std::shared_ptr<platform_wayland::Connection> connection;
    std::function<void(std::string_view)> log;
    // The connection thread's.
    org_kde_kwin_fake_input* fake = nullptr;
    wl_keyboard* keyboard = nullptr;
    std::unique_ptr<platform_wayland::Keymap> keymap;  // KWin's, as its keyboard tells it
    bool loggedUntypable = false;
    // Any thread's.
    std::mutex mutex;
    std::optional<PointerLocation> last;

    static void keymapArrived(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
        auto& impl = *static_cast<Impl*>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
            void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                const std::string text(static_cast<const char*>(mapped), strnlen(static_cast<const char*>(mapped), size));
                munmap(mapped, size);
                std::string problem;
                if (auto map = platform_wayland::Keymap::fromText(text, &problem)) impl.keymap = std::move(map);
                else if (impl.log) impl.log("remote input: KWin's keyboard map could not be read: " + problem);
            }
        }
        ::close(fd);
    }
    static void enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void repeat(void*, wl_keyboard*, int32_t, int32_t) {}

    void destroy() {
        if (keyboard) {
            if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) wl_keyboard_release(keyboard);
            else wl_keyboard_destroy(keyboard);
        }
        if (fake) org_kde_kwin_fake_input_destroy(fake);
        keyboard = nullptr;
        fake = nullptr;
    }

    void press(unsigned keycode, bool down) {
        if (!fake || keycode < 8 || keycode > 255) return;
        if (org_kde_kwin_fake_input_get_version(fake) < ORG_KDE_KWIN_FAKE_INPUT_KEYBOARD_KEY_SINCE_VERSION) return;
        org_kde_kwin_fake_input_keyboard_key(fake, keycode - 8, down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                                      : WL_KEYBOARD_KEY_STATE_RELEASED);
    }

    std::optional<platform_wayland::Keymap::Place> placeOf(std::uint32_t keysym, bool firstLevelOnly) {
        std::optional<platform_wayland::Keymap::Place> place;
        if (keymap) place = keymap->find(keysym);
        if (place && (!firstLevelOnly || place->modifiers.empty())) return place;
        if (!loggedUntypable && log)
            log("remote input: KWin's keyboard map has no key for a character, which is left out");
        loggedUntypable = true;
        return std::nullopt;
    }

    void type(std::uint32_t keysym) {
        const auto place = placeOf(keysym, false);
        if (!place) return;
        for (const unsigned modifier : place->modifiers) press(modifier, true);
        press(place->keycode, true);
        press(place->keycode, false);
        for (auto it = place->modifiers.rbegin(); it != place->modifiers.rend(); ++it) press(*it, false);
    }
};

KWinFakeInput::KWinFakeInput(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

KWinFakeInput::~KWinFakeInput() {
    auto impl = impl_;
    impl->connection->call([impl] { impl->destroy(); });
}

std::shared_ptr<KWinFakeInput> KWinFakeInput::make(std::shared_ptr<platform_wayland::Connection> connection,
                                                   std::function<void(std::string_view)> log, std::string* problem) {
    if (!connection) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->connection = connection;
    impl->log = std::move(log);
    const bool made = connection->call([&impl] {
        auto& i = *impl;
        auto& c = *i.connection;
        i.fake = static_cast<org_kde_kwin_fake_input*>(c.bind(&org_kde_kwin_fake_input_interface, 4));
        if (!i.fake) return false;
        // KWin shows these words where it asks; once its desktop entry allows us, it asks nobody.
        org_kde_kwin_fake_input_authenticate(i.fake, "Quillmere Host", "Lets your phone control this computer");
        if (c.seat()) {
            static const wl_keyboard_listener listener = {&Impl::keymapArrived, &Impl::enter,     &Impl::leave,
                                                          &Impl::key,           &Impl::modifiers, &Impl::repeat};
            i.keyboard = wl_seat_get_keyboard(c.seat());
            wl_keyboard_add_listener(i.keyboard, &listener, &i);
        }
        return c.roundtrip();
    });
    if (!made) {
        impl->connection->call([&impl] { impl->destroy(); });
        if (problem) *problem = "KWin offers no fake input to Quillmere Host (its desktop entry names the interfaces)";
        return nullptr;
    }
    return std::shared_ptr<KWinFakeInput>(new KWinFakeInput(std::move(impl)));
}

namespace {

class KWinInjector final : public InputInjector {
public:
    explicit KWinInjector(std::shared_ptr<KWinFakeInput> input) : input_(std::move(input)) {}

    void movePointer(int x, int y) override {
        {
            std::lock_guard lock(input_->impl().mutex);
            input_->impl().last = PointerLocation{x, y};
        }
        post([x, y](KWinFakeInput::Impl& i) {
            if (!i.fake || org_kde_kwin_fake_input_get_version(i.fake) < 3) return;
            // wl_fixed_t holds 24 bits of whole pixels.
            constexpr int most = (1 << 23) - 1;
            org_kde_kwin_fake_input_pointer_motion_absolute(i.fake, wl_fixed_from_int(std::clamp(x, -most, most)),
                                                            wl_fixed_from_int(std::clamp(y, -most, most)));
        });
    }
    std::optional<PointerLocation> pointer() override {
        std::lock_guard lock(input_->impl().mutex);
        return input_->impl().last;
    }
    void button(unsigned xButton, bool down) override {
        const auto code = fakeInputButton(xButton);
        if (!code) return;
        post([code = *code, down](KWinFakeInput::Impl& i) {
            if (i.fake)
                org_kde_kwin_fake_input_button(i.fake, code, down ? WL_POINTER_BUTTON_STATE_PRESSED
                                                                  : WL_POINTER_BUTTON_STATE_RELEASED);
        });
    }
    void wheel(unsigned xButton, unsigned clicks) override {
        if (xButton < 4 || xButton > 7 || clicks == 0) return;
        const auto axis = xButton <= 5 ? WL_POINTER_AXIS_VERTICAL_SCROLL : WL_POINTER_AXIS_HORIZONTAL_SCROLL;
        const int step = (xButton == 4 || xButton == 6) ? -15 : 15;
        post([axis, step, clicks](KWinFakeInput::Impl& i) {
            if (!i.fake) return;
            for (unsigned n = 0; n < clicks; ++n) org_kde_kwin_fake_input_axis(i.fake, axis, wl_fixed_from_int(step));
        });
    }
    void key(unsigned xKeycode, bool down) override {
        post([xKeycode, down](KWinFakeInput::Impl& i) { i.press(xKeycode, down); });
    }
    void typeKeysym(std::uint32_t keysym) override {
        post([keysym](KWinFakeInput::Impl& i) { i.type(keysym); });
    }
    void keysym(std::uint32_t keysym, bool down) override {
        post([keysym, down](KWinFakeInput::Impl& i) {
            if (const auto place = i.placeOf(keysym, true)) i.press(place->keycode, down);
        });
    }
    // KWin's fake input has no display power.
    bool displayOff() override { return false; }
    void flush() override {}
    void idle() override {}

private:
    template <class F>
    void post(F&& step) {
        input_->impl().connection->post([input = input_, step = std::forward<F>(step)] { step(input->impl()); });
    }

    std::shared_ptr<KWinFakeInput> input_;
};

}  // namespace

std::unique_ptr<InputInjector> openKWinInjector(std::shared_ptr<KWinFakeInput> input) {
    if (!input) return nullptr;
    return std::make_unique<KWinInjector>(std::move(input));
}

}  // namespace qm::platform_input
