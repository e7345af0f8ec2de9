#include "host/server/system_events/system_events.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kit/reach/network_notices.h"

namespace qm::host {

// logind's PrepareForSleep signal read on a thread of its own; each edge is handed to the
// executor. A delay inhibitor is held while awake and let go once "asleep" has been published.
struct SystemEvents::SleepWatch {
    DBusConnection* connection = nullptr;
    std::atomic<bool> stopping{false};
    std::thread reader;
    int delayFd = -1;  // touched on the executor only

    ~SleepWatch() {
        stopping = true;
        if (reader.joinable()) reader.join();
        if (delayFd >= 0) ::close(delayFd);
        if (connection) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
    }

    // The delay inhibitor, taken on the executor (a blocking call of at most 3 s).
    void takeDelay() {
        if (delayFd >= 0 || connection == nullptr) return;
        DBusMessage* request = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                            "org.freedesktop.login1.Manager", "Inhibit");
        if (request == nullptr) return;
        const char *what = "sleep", *who = "Quillmere", *why = "Telling paired devices this Mac sleeps",
                   *mode = "delay";
        dbus_message_append_args(request, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                                 DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, request, 3000, &error);
        dbus_message_unref(request);
        if (reply != nullptr) {
            int fd = -1;
            if (dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) delayFd = fd;
            dbus_message_unref(reply);
        }
        dbus_error_free(&error);
    }
    void releaseDelay() {
        if (delayFd >= 0) ::close(delayFd);
        delayFd = -1;
    }
};

SystemEvents::SystemEvents(runtime::Executor& executor, Hooks hooks) : executor_(executor), hooks_(std::move(hooks)) {
    if (!hooks_.log) hooks_.log = [](std::string_view) {};
    if (!hooks_.readPath) hooks_.readPath = [] { return net::readPath(reach::NetworkInfo::interfacePolicy()); };
    if (!hooks_.interfaceAddresses) hooks_.interfaceAddresses = [] { return reach::NetworkInfo::interfaceAddresses(); };
}

SystemEvents::~SystemEvents() {
    *alive_ = false;
    if (pathMonitor_) pathMonitor_->stop();
    sleepWatch_.reset();
}

void SystemEvents::willSleep() {
    if (hooks_.publishAsleep) hooks_.publishAsleep();
    // "asleep" has gone out: the machine may sleep now.
    if (sleepWatch_) sleepWatch_->releaseDelay();
}

void SystemEvents::didWake() {
    if (sleepWatch_) sleepWatch_->takeDelay();
    runtime::spawn(executor_, afterWake());
}

runtime::Task<void> SystemEvents::afterWake() {
    std::weak_ptr<bool> alive = alive_;
    if (hooks_.expireAccess) hooks_.expireAccess();
    if (hooks_.refreshGrantExchange) hooks_.refreshGrantExchange();
    if (hooks_.refreshLeases) {
        auto refreshing = hooks_.refreshLeases();
        co_await std::move(refreshing);
    }
    (void)alive;
}

void SystemEvents::pathUpdated() {
    const auto path = hooks_.readPath();
    if (!networkChange_.isChange(path, hooks_.interfaceAddresses())) return;
    std::vector<std::string> names;
    for (const auto& i : path.interfaces) names.push_back(i.name);
    runtime::spawn(executor_, afterChange(std::move(names)));
}

runtime::Task<void> SystemEvents::afterChange(std::vector<std::string> interfaces) {
    std::string joined;
    for (const auto& name : interfaces) joined += (joined.empty() ? "" : ", ") + name;
    hooks_.log("network changed: " + joined);
    if (hooks_.markPresenceBusy) hooks_.markPresenceBusy(presenceBusy);
    std::weak_ptr<bool> alive = alive_;
    auto settling = runtime::sleepFor(settleDelay);
    (void)co_await settling;  // a cancelled wait still tells the services
    auto living = alive.lock();
    if (!living || !*living) co_return;
    if (hooks_.tellSessionNode) hooks_.tellSessionNode();
    if (hooks_.tellInviteMesh) hooks_.tellInviteMesh();
    if (hooks_.refreshLeases) {
        auto refreshing = hooks_.refreshLeases();
        co_await std::move(refreshing);
    }
}

void SystemEvents::cloudPush() {
    hooks_.log("presence: note board push");
    if (hooks_.checkKnocksFromPush) executor_.post([alive = std::weak_ptr<bool>(alive_), f = hooks_.checkKnocksFromPush] {
        if (auto a = alive.lock(); a && *a) f();
    });
    if (hooks_.refreshAccountNetwork) hooks_.refreshAccountNetwork();
}

void SystemEvents::startInvitePoller() {
    if (invitePollerStarted_ || !hooks_.invitePoller) return;
    invitePollerStarted_ = true;
    runtime::spawn(executor_, hooks_.invitePoller());
}

bool SystemEvents::startPathMonitor() {
    if (pathMonitor_) return true;
    std::weak_ptr<bool> alive = alive_;
    pathMonitor_ = reach::NetworkNotices::start(executor_, [this, alive] {
        if (auto a = alive.lock(); a && *a) pathUpdated();
    });
    return pathMonitor_ != nullptr;
}

bool SystemEvents::observeSleepAndWake() {
    if (sleepWatch_) return true;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (connection == nullptr) {
        dbus_error_free(&error);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(connection, false);
    dbus_bus_add_match(connection,
                       "type='signal',interface='org.freedesktop.login1.Manager',member='PrepareForSleep'", &error);
    if (!dbus_error_is_set(&error))
        dbus_bus_add_match(connection,
                           "type='signal',interface='org.freedesktop.login1.Manager',member='PrepareForShutdown'",
                           &error);
    const bool matched = !dbus_error_is_set(&error);
    dbus_error_free(&error);
    if (!matched) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return false;
    }
    auto watch = std::make_unique<SleepWatch>();
    watch->connection = connection;
    watch->takeDelay();
    SleepWatch* raw = watch.get();
    std::weak_ptr<bool> alive = alive_;
    runtime::Executor* executor = &executor_;
    watch->reader = std::thread([raw, alive, executor, this] {
        while (!raw->stopping) {
            if (!dbus_connection_read_write(raw->connection, 200)) break;
            while (DBusMessage* message = dbus_connection_pop_message(raw->connection)) {
                if (dbus_message_is_signal(message, "org.freedesktop.login1.Manager", "PrepareForSleep")) {
                    dbus_bool_t sleeping = false;
                    DBusError e;
                    dbus_error_init(&e);
                    if (dbus_message_get_args(message, &e, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID)) {
                        executor->post([this, alive, sleeping] {
                            auto a = alive.lock();
                            if (!a || !*a) return;
                            if (sleeping) willSleep();
                            else didWake();
                        });
                    }
                    dbus_error_free(&e);
                } else if (dbus_message_is_signal(message, "org.freedesktop.login1.Manager", "PrepareForShutdown")) {
                    dbus_bool_t starting = false;
                    DBusError e;
                    dbus_error_init(&e);
                    if (dbus_message_get_args(message, &e, DBUS_TYPE_BOOLEAN, &starting, DBUS_TYPE_INVALID) && starting) {
                        executor->post([this, alive] {
                            auto a = alive.lock();
                            if (a && *a && hooks_.willPowerOff) hooks_.willPowerOff();
                        });
                    }
                    dbus_error_free(&e);
                }
                dbus_message_unref(message);
            }
        }
    });
    sleepWatch_ = std::move(watch);
    return true;
}

}  // namespace qm::host
