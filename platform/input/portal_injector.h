// Synthetic input on a Wayland desktop through the desktop portal's RemoteDesktop: one session
// for the whole host, shared by every injector (the phones', desktop sharing's, the lock screen's),
// with screens of its own so that the pointer can be placed at a position. The portal asks the
// person each time a session starts (it remembers no answer), so a session starts when the person
// asks for it in the host's window or at the first input of a device, and then lasts as long as
// the host; a refusal, or the person ending the session, stands until they ask again. Where the
// portal offers no keyboard or pointer at all, nothing is asked and the permission says so.
//
// The first key and pointer move of a new session would be lost while the compositor makes its
// devices: the session is warmed up with a lone Shift and a nudge of the pointer before it is
// used. Keys go as evdev codes (X keycode - 8), characters as keysyms (the compositor picks the key
// and level), buttons as evdev buttons, wheel clicks as discrete axis steps, all in the order
// given (the bus posts them one after another). Input sent while no session runs is dropped.
//
// Thread-safe; the session's owner (PortalSessionOwner) starts it on a thread of its own
// ("quillmere.rdp"), and `changed` is called from there (or the portal's thread) with no lock held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/input/input_injector.h"
#include "platform/portal/permission.h"
#include "platform/portal/portal_bus.h"
#include "platform/portal/session_owner.h"

namespace qm::platform_input {

class PortalInput {
public:
    struct Environment {
        std::shared_ptr<platform_portal::PortalBus> bus;  // none: no portal here
        std::function<void(std::string_view)> log;
        std::function<void()> changed;
        // The pause after the warm-up key, before the session is used.
        std::chrono::milliseconds warmUp{300};
    };

    explicit PortalInput(Environment environment);
    ~PortalInput();
    PortalInput(const PortalInput&) = delete;
    PortalInput& operator=(const PortalInput&) = delete;

    platform_portal::Permission permission() const;
    // Shows the system's dialog (unless a session runs or one is starting).
    void ask();

    using Live = platform_portal::PortalSessionOwner::Live;
    // The running session, or none. `askWhenNeeded`: a session the person never refused is asked
    // for (the answer comes later; this call still gives none).
    std::shared_ptr<Live> session(bool askWhenNeeded);

private:
    std::unique_ptr<platform_portal::PortalSessionOwner> owner_;
};

// An injector on the shared session.
std::unique_ptr<InputInjector> openPortalInjector(std::shared_ptr<PortalInput> input);

}  // namespace qm::platform_input
