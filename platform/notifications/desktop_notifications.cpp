// One question per call with a short time-out: a hung notification service costs at most a
// second and never blocks the host for longer.
#include "platform/notifications/desktop_notifications.h"

#include <dbus/dbus.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::platform_notifications {

namespace {

constexpr int callTimeoutMs = 1000;
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";

// A private connection to the session bus (or `address`), or null.
DBusConnection* openBus(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = nullptr;
    if (address.empty()) {
        // Without an address libdbus would start a bus of its own for the display: not here.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return nullptr;
        c = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    } else {
        c = dbus_connection_open_private(address.c_str(), &error);
        if (c && !dbus_bus_register(c, &error)) {
            dbus_connection_close(c);
            dbus_connection_unref(c);
            c = nullptr;
        }
    }
    dbus_error_free(&error);
    if (c) dbus_connection_set_exit_on_disconnect(c, false);
    return c;
}

void closeBus(DBusConnection* c) {
    if (!c) return;
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

// Notify(app, 0, "", title, body, actions, {}, -1) on `c`: the notification's id, or nothing.
std::optional<dbus_uint32_t> notify(DBusConnection* c, const std::string& app, std::string_view title,
                                    std::string_view body, const std::vector<DesktopNotifications::Action>& buttons) {
    DBusMessage* call = dbus_message_new_method_call(service, path, service, "Notify");
    if (!call) return std::nullopt;
    const std::string summary(title), text(body);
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
    built = built && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions);
    for (const auto& button : buttons) {
        const char* key = button.key.c_str();
        const char* label = button.label.c_str();
        built = built && dbus_message_iter_append_basic(&actions, DBUS_TYPE_STRING, &key) &&
                dbus_message_iter_append_basic(&actions, DBUS_TYPE_STRING, &label);
    }
    built = built && dbus_message_iter_close_container(&args, &actions);
    built = built && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
            dbus_message_iter_close_container(&args, &hints);
    built = built && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &timeout);
    if (!built) {
        dbus_message_unref(call);
        return std::nullopt;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, callTimeoutMs, &error);
    dbus_message_unref(call);
    dbus_error_free(&error);
    if (!reply) return std::nullopt;
    dbus_uint32_t id = 0;
    const bool read = dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    if (!read) return std::nullopt;
    return id;
}

}  // namespace

struct DesktopNotifications::Bus {
    DBusConnection* connection = nullptr;
    ~Bus() { closeBus(connection); }
};

// The thread that posts notifications with buttons and hears their clicks, on its own
// connection. It runs while such a notification is open or one waits to be posted.
struct DesktopNotifications::Listener {
    struct Request {
        std::string title, body;
        std::vector<Action> actions;
        std::function<void(const std::string&)> chosen;
    };
    std::string app, address;
    std::mutex mutex;
    std::deque<Request> waiting;
    bool running = false;
    bool stopping = false;
    std::thread thread;

    ~Listener() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (thread.joinable()) thread.join();
    }

    void add(Request request) {
        std::lock_guard lock(mutex);
        waiting.push_back(std::move(request));
        if (running) return;
        running = true;
        if (thread.joinable()) thread.join();  // one that has just ended
        thread = std::thread([this] { run(); });
    }

    void run() {
        DBusConnection* c = openBus(address);
        std::map<dbus_uint32_t, std::function<void(const std::string&)>> open;
        if (c) {
            dbus_bus_add_match(c, "type='signal',interface='org.freedesktop.Notifications',member='ActionInvoked'", nullptr);
            dbus_bus_add_match(c, "type='signal',interface='org.freedesktop.Notifications',member='NotificationClosed'",
                               nullptr);
        }
        for (;;) {
            std::deque<Request> posting;
            {
                std::lock_guard lock(mutex);
                posting.swap(waiting);
                if (stopping || !c || (posting.empty() && open.empty())) {
                    running = false;
                    break;
                }
            }
            for (auto& request : posting)
                if (const auto id = notify(c, app, request.title, request.body, request.actions))
                    open[*id] = std::move(request.chosen);
            if (!dbus_connection_read_write(c, 250)) {
                std::lock_guard lock(mutex);
                running = false;
                break;
            }
            while (DBusMessage* message = dbus_connection_pop_message(c)) {
                dbus_uint32_t id = 0;
                const char* key = nullptr;
                if (dbus_message_is_signal(message, service, "ActionInvoked") &&
                    dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key,
                                          DBUS_TYPE_INVALID)) {
                    if (const auto found = open.find(id); found != open.end() && found->second) found->second(key);
                } else if (dbus_message_is_signal(message, service, "NotificationClosed") &&
                           dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) {
                    open.erase(id);
                }
                dbus_message_unref(message);
            }
        }
        closeBus(c);
    }
};

DesktopNotifications::DesktopNotifications(std::string applicationName, std::string address)
    : applicationName_(std::move(applicationName)), address_(std::move(address)) {}

DesktopNotifications::~DesktopNotifications() = default;

bool DesktopNotifications::connect() {
    if (bus_) return bus_->connection != nullptr;
    bus_ = std::make_unique<Bus>();
    bus_->connection = openBus(address_);
    return bus_->connection != nullptr;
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
    return notify(bus_->connection, applicationName_, title, body, {}).has_value();
}

bool DesktopNotifications::post(std::string_view title, std::string_view body, std::vector<Action> actions,
                                std::function<void(const std::string& key)> chosen) {
    if (!available()) return false;
    if (!listener_) {
        listener_ = std::make_unique<Listener>();
        listener_->app = applicationName_;
        listener_->address = address_;
    }
    listener_->add({std::string(title), std::string(body), std::move(actions), std::move(chosen)});
    return true;
}

}  // namespace qm::platform_notifications
