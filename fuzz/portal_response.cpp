// The desktop portal's answers as they come off the session bus: any bytes that libdbus takes as
// a whole message, read as a Request's Response (the code, the session handle, the streams with
// where each sits, the restore token, the devices). A stream read has a positive size or none.
#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/portal/portal_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* message = dbus_message_demarshal(reinterpret_cast<const char*>(data), int(size), &error);
    dbus_error_free(&error);
    if (!message) return 0;
    const auto response = qm::platform_portal::readResponse(message);
    if (response) {
        if (response->streams.size() > 64) std::abort();
        for (const auto& stream : response->streams)
            if (stream.area && (stream.area->width <= 0 || stream.area->height <= 0)) std::abort();
    }
    dbus_message_unref(message);
    return 0;
}
