// User notifications through the desktop's notification service (org.freedesktop.Notifications
// on the session bus). A desktop without one, or without a session bus, counts as a user who
// refused notifications. Bodies are shown as the service shows them: callers escape markup.
// Used from one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform_dbus {
class Bus;
}

namespace qm::platform_notifications {

class DesktopNotifications {
public:
    // The session bus of $DBUS_SESSION_BUS_ADDRESS, or `address` when given; nothing is connected
    // until the first call.
    explicit DesktopNotifications(std::string applicationName, std::string address = {});
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // Whether a notification service runs on the bus, or the bus starts one when asked.
    bool available();
    // Shows one notification at once; false when no service took it.
    bool post(std::string_view title, std::string_view body);

    // A button of a notification: the key it answers with and the label it shows.
    struct Action {
        std::string key;
        std::string label;
    };
    // Shows a notification with buttons; `chosen` is called with the key of the one the person
    // clicks, on the bus's thread (platform/dbus), while the notification is open and this object
    // lives. Services tell clicks only to the connection that posted, which is the one that
    // listens. False when no notification service answers.
    bool post(std::string_view title, std::string_view body, std::vector<Action> actions,
              std::function<void(const std::string& key)> chosen);

private:
    struct Buttons;
    std::string applicationName_;
    std::string address_;
    std::shared_ptr<platform_dbus::Bus> bus_;
    std::unique_ptr<Buttons> buttons_;
    bool connect();
};

}  // namespace qm::platform_notifications
