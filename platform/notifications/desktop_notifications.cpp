// One question per call with a short time-out: a hung notification service costs at most a
// second and never blocks the host for longer.
#include "platform/notifications/desktop_notifications.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/dbus/bus.h"

namespace qm::platform_notifications {

namespace {

using platform_dbus::Bus;

constexpr auto callTimeout = std::chrono::seconds(1);
constexpr const char* service = "org.freedesktop.Notifications";
const platform_dbus::Object notificationService{service, "/org/freedesktop/Notifications", service};

// Notify(app, 0, "", title, body, actions, {}, -1): the notification's id, or nothing.
std::optional<std::uint32_t> notify(Bus& bus, const std::string& app, std::string_view title, std::string_view body,
                                    const std::vector<DesktopNotifications::Action>& buttons) {
    std::vector<std::string> actions;
    for (const auto& button : buttons) {
        actions.push_back(button.key);
        actions.push_back(button.label);
    }
    const auto reply = bus.call(notificationService, "Notify",
                                platform_dbus::arguments(app, std::uint32_t{0}, std::string(), std::string(title),
                                                         std::string(body), std::move(actions),
                                                         platform_dbus::TextDictionary{}, std::int32_t{-1}),
                                callTimeout);
    DBusMessageIter it;
    if (!reply.arguments(it)) return std::nullopt;
    return platform_dbus::readUint32(it);
}

}  // namespace

// The notifications with buttons that are open, and the clicks heard on the bus's thread.
struct DesktopNotifications::Buttons {
    std::mutex mutex;
    std::map<std::uint32_t, std::function<void(const std::string&)>> open;
    // Clicks that came before Notify's answer was read (a service may answer a click at once).
    std::deque<std::pair<std::uint32_t, std::string>> early;
    // Last: dropped first, so no handler runs once the rest goes.
    platform_dbus::Subscription invoked, closed, owner;

    // The service went away: what it showed is gone with it, and no click will come.
    void serviceGone() {
        std::lock_guard lock(mutex);
        open.clear();
        early.clear();
    }

    void clicked(std::uint32_t id, const std::string& key) {
        std::function<void(const std::string&)> chosen;
        {
            std::lock_guard lock(mutex);
            const auto found = open.find(id);
            if (found == open.end()) {
                early.emplace_back(id, key);
                if (early.size() > 16) early.pop_front();
                return;
            }
            chosen = found->second;
        }
        if (chosen) chosen(key);
    }

    void opened(std::uint32_t id, std::function<void(const std::string&)> chosen) {
        std::optional<std::string> key;
        {
            std::lock_guard lock(mutex);
            for (auto it = early.begin(); it != early.end(); ++it) {
                if (it->first != id) continue;
                key = it->second;
                early.erase(it);
                break;
            }
            open[id] = chosen;
        }
        if (key && chosen) chosen(*key);
    }
};

DesktopNotifications::DesktopNotifications(std::string applicationName, std::string address)
    : applicationName_(std::move(applicationName)), address_(std::move(address)) {}

DesktopNotifications::~DesktopNotifications() = default;

bool DesktopNotifications::connect() {
    if (!bus_ || !bus_->connected()) {
        bus_ = address_.empty() ? Bus::open(Bus::Kind::session) : Bus::at(address_);
        buttons_.reset();
    }
    return bus_ != nullptr;
}

bool DesktopNotifications::available() {
    if (!connect()) return false;
    // A service the bus starts on demand counts.
    return bus_->hasOwner(service) || bus_->startService(service, std::chrono::seconds(2));
}

bool DesktopNotifications::post(std::string_view title, std::string_view body) {
    if (!connect()) return false;
    return notify(*bus_, applicationName_, title, body, {}).has_value();
}

bool DesktopNotifications::post(std::string_view title, std::string_view body, std::vector<Action> actions,
                                std::function<void(const std::string& key)> chosen) {
    if (!available()) return false;
    if (!buttons_) {
        auto buttons = std::make_unique<Buttons>();
        Buttons* raw = buttons.get();
        buttons->invoked = bus_->subscribe({service, service, "ActionInvoked", "", ""}, [raw](DBusMessage* signal) {
            dbus_uint32_t id = 0;
            const char* key = nullptr;
            if (dbus_message_get_args(signal, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID))
                raw->clicked(id, key ? key : "");
        });
        buttons->closed = bus_->subscribe({service, service, "NotificationClosed", "", ""}, [raw](DBusMessage* signal) {
            dbus_uint32_t id = 0;
            if (!dbus_message_get_args(signal, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) return;
            std::lock_guard lock(raw->mutex);
            raw->open.erase(id);
        });
        buttons->owner = bus_->watchNameOwner(service, [raw](bool owned) {
            if (!owned) raw->serviceGone();
        });
        if (!buttons->invoked || !buttons->closed) return false;
        buttons_ = std::move(buttons);
    }
    const auto id = notify(*bus_, applicationName_, title, body, actions);
    if (!id) return false;
    buttons_->opened(*id, std::move(chosen));
    return true;
}

}  // namespace qm::platform_notifications
