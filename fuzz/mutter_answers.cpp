// What mutter and GNOME Shell say on the session bus, as the host reads it: any bytes libdbus
// takes as a whole message, read as DisplayConfig's monitors, a clipboard owner's offer, a
// transfer request, the shell's windows and (its first argument) a stream's parameters. What is
// read keeps to its bounds: sizes above zero and within reason, lists within their limits.
#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/mutter/mutter_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::platform_mutter;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* message = dbus_message_demarshal(reinterpret_cast<const char*>(data), int(size), &error);
    dbus_error_free(&error);
    if (!message) return 0;
    if (const auto monitors = readCurrentState(message)) {
        if (monitors->size() > 64) std::abort();
        for (const auto& m : *monitors)
            if (m.bounds.width <= 0 || m.bounds.height <= 0 || m.bounds.width > 1 << 16 || m.bounds.height > 1 << 16)
                std::abort();
    }
    if (const auto owner = readSelectionOwner(message); owner && owner->mimeTypes.size() > 64) std::abort();
    readSelectionTransfer(message);
    if (const auto windows = readShellWindows(message, 16); windows && windows->size() > 16) std::abort();
    DBusMessageIter it;
    if (dbus_message_iter_init(message, &it))
        if (const auto parameters = readStreamParameters(it); parameters && parameters->size &&
                                                                (parameters->size->first <= 0 || parameters->size->second <= 0))
            std::abort();
    dbus_message_unref(message);
    return 0;
}
