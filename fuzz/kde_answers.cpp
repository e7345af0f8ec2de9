// What KDE's session bus answers the host's actions, as the host reads it: any bytes libdbus takes
// as a whole message, its first argument read as KGlobalAccel's list of a component's shortcut
// names. What is read keeps to its limit.
#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/dbus/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* message = dbus_message_demarshal(reinterpret_cast<const char*>(data), int(size), &error);
    dbus_error_free(&error);
    if (!message) return 0;
    DBusMessageIter it;
    if (dbus_message_iter_init(message, &it))
        if (const auto names = qm::platform_dbus::readStrings(it, 16); names && names->size() > 16) std::abort();
    dbus_message_unref(message);
    return 0;
}
