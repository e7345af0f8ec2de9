// Synthetic input on KWin (KDE Plasma) through its fake input (org_kde_kwin_fake_input): KWin
// offers it only to programs whose desktop entry names it (X-KDE-Wayland-Interfaces) and then asks
// nobody. Pointer positions are pixels of KWin's layout; keys go as evdev codes (X keycode - 8)
// through KWin's own keyboard map, which this client reads from the seat's keyboard to find the
// key (and modifiers) of a character; a character no key of that map types cannot be typed here
// and is left out (logged once). Wheel clicks go as axis steps of 15.
//
// Thread-safe: every call hands its events to the connection's thread, in the order given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/input/input_injector.h"

namespace qm::platform_wayland {
class Connection;
}

namespace qm::platform_input {

class KWinFakeInput {
public:
    // Nothing, with the reason, when KWin offers us no fake input.
    static std::shared_ptr<KWinFakeInput> make(std::shared_ptr<platform_wayland::Connection> connection,
                                               std::function<void(std::string_view)> log, std::string* problem);
    ~KWinFakeInput();
    KWinFakeInput(const KWinFakeInput&) = delete;
    KWinFakeInput& operator=(const KWinFakeInput&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit KWinFakeInput(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

std::unique_ptr<InputInjector> openKWinInjector(std::shared_ptr<KWinFakeInput> input);

}  // namespace qm::platform_input
