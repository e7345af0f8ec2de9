#include "host/network/remote_access/power_assertions.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace qm::host {
namespace {

struct ConnectionUnref {
    void operator()(DBusConnection* c) const { dbus_connection_unref(c); }
};
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionUnref>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection, so that closing it never disturbs another user of the shared one.
Connection open(DBusBusType type) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_bus_get_private(type, &error);
    dbus_error_free(&error);
    if (c == nullptr) return nullptr;
    dbus_connection_set_exit_on_disconnect(c, false);
    return Connection(c);
}

Message call(DBusConnection* c, Message request) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, request.get(), 3000, &error);
    dbus_error_free(&error);
    return Message(reply);
}

class SystemPowerAssertions final : public PowerAssertions {
public:
    ~SystemPowerAssertions() override {
        for (auto& [id, held] : held_) drop(held);
        if (system_) dbus_connection_close(system_.get());
        if (session_) dbus_connection_close(session_.get());
    }

    std::uint32_t create(Kind kind, std::string_view name) override {
        Held held;
        if (kind == Kind::preventIdleSystemSleep) {
            held.fd = inhibitSleep(name);
            if (held.fd < 0) return 0;
        } else {
            held.cookie = inhibitScreenSaver(name);
            // Without a screen saver service, the X server's own saver and power saving.
            if (held.cookie == 0) held.display = suspendXScreenSaver();
            if (held.cookie == 0 && held.display == nullptr) return 0;
        }
        const std::uint32_t id = next_++;
        held_[id] = held;
        return id;
    }

    void release(std::uint32_t assertion) override {
        auto it = held_.find(assertion);
        if (it == held_.end()) return;
        drop(it->second);
        held_.erase(it);
    }

private:
    struct Held {
        int fd = -1;               // a logind inhibitor: held while the descriptor is open
        std::uint32_t cookie = 0;  // a screen saver inhibition
        Display* display = nullptr;  // the X screen saver suspended and DPMS off through this connection
    };

    static Display* suspendXScreenSaver() {
        if (std::getenv("DISPLAY") == nullptr) return nullptr;
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return nullptr;
        int event = 0, error = 0;
        if (!XScreenSaverQueryExtension(display, &event, &error)) {
            XCloseDisplay(display);
            return nullptr;
        }
        XScreenSaverSuspend(display, True);
        if (DPMSQueryExtension(display, &event, &error)) DPMSDisable(display);
        XFlush(display);
        return display;
    }

    int inhibitSleep(std::string_view name) {
        if (!system_) system_ = open(DBUS_BUS_SYSTEM);
        if (!system_) return -1;
        Message request(dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "Inhibit"));
        if (!request) return -1;
        const std::string what = "idle:sleep", who = "Quillmere", why(name), mode = "block";
        const char *w = what.c_str(), *o = who.c_str(), *y = why.c_str(), *m = mode.c_str();
        dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &w, DBUS_TYPE_STRING, &o, DBUS_TYPE_STRING, &y,
                                 DBUS_TYPE_STRING, &m, DBUS_TYPE_INVALID);
        Message reply = call(system_.get(), std::move(request));
        if (!reply) return -1;
        int fd = -1;
        DBusError error;
        dbus_error_init(&error);
        if (!dbus_message_get_args(reply.get(), &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) fd = -1;
        dbus_error_free(&error);
        return fd;
    }

    std::uint32_t inhibitScreenSaver(std::string_view name) {
        if (!session_) session_ = open(DBUS_BUS_SESSION);
        if (!session_) return 0;
        Message request(dbus_message_new_method_call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                     "org.freedesktop.ScreenSaver", "Inhibit"));
        if (!request) return 0;
        const std::string app = "Quillmere", why(name);
        const char *a = app.c_str(), *y = why.c_str();
        dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &a, DBUS_TYPE_STRING, &y, DBUS_TYPE_INVALID);
        Message reply = call(session_.get(), std::move(request));
        if (!reply) return 0;
        dbus_uint32_t cookie = 0;
        DBusError error;
        dbus_error_init(&error);
        if (!dbus_message_get_args(reply.get(), &error, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) cookie = 0;
        dbus_error_free(&error);
        return cookie;
    }

    void drop(Held& held) {
        if (held.fd >= 0) ::close(held.fd);
        if (held.display != nullptr) {
            int event = 0, error = 0;
            XScreenSaverSuspend(held.display, False);
            if (DPMSQueryExtension(held.display, &event, &error)) DPMSEnable(held.display);
            XCloseDisplay(held.display);
        }
        if (held.cookie != 0 && session_) {
            Message request(dbus_message_new_method_call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                         "org.freedesktop.ScreenSaver", "UnInhibit"));
            if (request) {
                dbus_uint32_t cookie = held.cookie;
                dbus_message_append_args(request.get(), DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
                (void)call(session_.get(), std::move(request));
            }
        }
        held = {};
    }

    Connection system_, session_;
    std::map<std::uint32_t, Held> held_;
    std::uint32_t next_ = 1;
};

}  // namespace

std::unique_ptr<PowerAssertions> systemPowerAssertions() { return std::make_unique<SystemPowerAssertions>(); }

}  // namespace qm::host
