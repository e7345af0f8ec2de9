// User notifications through the desktop's notification service (org.freedesktop.Notifications
// on the session bus). A desktop without one, or without a session bus, counts as a user who
// refused notifications. Bodies are shown as the service shows them: callers escape markup.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

    // A button of a notification: the key it answers with and the label it shows.
    struct Action {
        std::string key;
        std::string label;
    };
    // Shows a notification with buttons; `chosen` is called with the key of the one the person
    // clicks, on a thread of this object's own, while the notification is open and this object
    // lives. The buttons are heard on a connection of their own (services tell clicks only to
    // the connection that posted), served by that thread until no such notification is open.
    // False when no notification service answers.
    bool post(std::string_view title, std::string_view body, std::vector<Action> actions,
              std::function<void(const std::string& key)> chosen);

private:
    struct Bus;
    struct Listener;
    std::string applicationName_;
    std::string address_;
    std::unique_ptr<Bus> bus_;
    std::unique_ptr<Listener> listener_;
    bool connect();
};

}  // namespace qm::platform_notifications
