// User notifications through the desktop's notification service (org.freedesktop.Notifications
// on the session bus). A desktop without one, or without a session bus, counts as a user who
// refused notifications. Bodies are shown as the service shows them: callers escape markup.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qm::platform_notifications {

class DesktopNotifications {
public:
    // The session bus of $DBUS_SESSION_BUS_ADDRESS, or `address` when given; nothing is connected
    // until the first call.
    explicit DesktopNotifications(std::string applicationName, std::string address = {});
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // Whether a notification service answers on the bus.
    bool available();
    // Shows one notification at once; false when no service took it.
    bool post(std::string_view title, std::string_view body);

private:
    struct Bus;
    std::string applicationName_;
    std::string address_;
    std::unique_ptr<Bus> bus_;
    bool connect();
};

}  // namespace qm::platform_notifications
