// One question per call with a short time-out: a hung notification service costs at most a
// second and never blocks the host for longer.
#include "platform/notifications/desktop_notifications.h"

#include <dbus/dbus.h>

#include <cstdlib>
#include <string>

namespace qm::platform_notifications {

namespace {

constexpr int callTimeoutMs = 1000;
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";

}  // namespace

struct DesktopNotifications::Bus {
    DBusConnection* connection = nullptr;
    ~Bus() {
        if (!connection) return;
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};

DesktopNotifications::DesktopNotifications(std::string applicationName, std::string address)
    : applicationName_(std::move(applicationName)), address_(std::move(address)) {}

DesktopNotifications::~DesktopNotifications() = default;

bool DesktopNotifications::connect() {
    if (bus_) return bus_->connection != nullptr;
    bus_ = std::make_unique<Bus>();
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = nullptr;
    if (address_.empty()) {
        // Without an address libdbus would start a bus of its own for the display: not here.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
        c = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    } else {
        c = dbus_connection_open_private(address_.c_str(), &error);
        if (c && !dbus_bus_register(c, &error)) {
            dbus_connection_close(c);
            dbus_connection_unref(c);
            c = nullptr;
        }
    }
    dbus_error_free(&error);
    if (!c) return false;
    dbus_connection_set_exit_on_disconnect(c, false);
    bus_->connection = c;
    return true;
}

bool DesktopNotifications::available() {
    if (!connect()) return false;
    DBusError error;
    dbus_error_init(&error);
    const bool owned = dbus_bus_name_has_owner(bus_->connection, service, &error);
    const bool failed = dbus_error_is_set(&error);
    dbus_error_free(&error);
    return owned && !failed;
}

bool DesktopNotifications::post(std::string_view title, std::string_view body) {
    if (!connect()) return false;
    DBusMessage* call = dbus_message_new_method_call(service, path, service, "Notify");
    if (!call) return false;
    const std::string app = applicationName_, summary(title), text(body);
    const char* appText = app.c_str();
    const char* icon = "";
    const char* summaryText = summary.c_str();
    const char* bodyText = text.c_str();
    dbus_uint32_t replaces = 0;
    dbus_int32_t timeout = -1;
    DBusMessageIter args, actions, hints;
    dbus_message_iter_init_append(call, &args);
    bool built = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &appText) &&
                 dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) &&
                 dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) &&
                 dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summaryText) &&
                 dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &bodyText);
    built = built && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions) &&
            dbus_message_iter_close_container(&args, &actions);
    built = built && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
            dbus_message_iter_close_container(&args, &hints);
    built = built && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &timeout);
    if (!built) {
        dbus_message_unref(call);
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus_->connection, call, callTimeoutMs, &error);
    dbus_message_unref(call);
    dbus_error_free(&error);
    if (!reply) return false;
    dbus_message_unref(reply);
    return true;
}

}  // namespace qm::platform_notifications
