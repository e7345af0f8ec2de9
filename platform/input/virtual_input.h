// Synthetic input on a wlroots desktop (sway and its kin) through the compositor's virtual
// pointer (wlr-virtual-pointer) and virtual keyboard (virtual-keyboard-unstable-v1): no portal
// and no dialog, so it works with nobody at the computer. One pointer and one keyboard serve
// every injector of the host, as one mouse and one keyboard would.
//
// The keyboard uploads a keymap of its own (the evdev rules' "us" map, whose keycodes are the X
// keycodes the input poster sends, plus 8 on the evdev codes the protocol carries) and tells the
// compositor its modifier state after every key; a character no key of the map types gets a
// spare keycode bound to it for the purpose (the map is uploaded again), given back once idle
// for a second. The pointer's positions are pixels of the compositor's layout, mapped onto the
// box around every output; wheel clicks go as discrete steps; display power goes through
// wlr-output-power-management where the compositor offers it.
//
// Thread-safe: every call hands its events to the connection's thread, in the order given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/input/input_injector.h"

namespace qm::platform_wayland {
class Connection;
}

namespace qm::platform_input {

class VirtualInput {
public:
    // Nothing, with the reason, when the compositor offers neither a virtual pointer nor a
    // virtual keyboard.
    static std::shared_ptr<VirtualInput> make(std::shared_ptr<platform_wayland::Connection> connection,
                                              std::function<void(std::string_view)> log, std::string* problem);
    ~VirtualInput();
    VirtualInput(const VirtualInput&) = delete;
    VirtualInput& operator=(const VirtualInput&) = delete;

    bool hasPointer() const;
    bool hasKeyboard() const;
    // Turns every output on or off; false where the compositor offers no output power control.
    bool powerOutputs(bool on);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit VirtualInput(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

std::unique_ptr<InputInjector> openVirtualInjector(std::shared_ptr<VirtualInput> input);

}  // namespace qm::platform_input
