// Both bus readers ask one question per call with a short time-out, so a hung service costs a
// quarter of a second per poll and never blocks the host.
#include <dbus/dbus.h>

#include <cctype>
#include <cstdlib>

#include "platform/lock_state/screen_lock_reader.h"

namespace qm::platform_lock {
namespace {

constexpr int callTimeoutMs = 250;

DBusConnection* connect(const std::string& address, DBusBusType fallback) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = nullptr;
    if (address.empty()) {
        c = dbus_bus_get_private(fallback, &error);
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

// Sends `call` and reads a Boolean from the reply (directly or inside a variant).
std::optional<bool> askBoolean(DBusConnection* c, DBusMessage* call) {
    if (!call) return std::nullopt;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, callTimeoutMs, &error);
    dbus_message_unref(call);
    dbus_error_free(&error);
    if (!reply) return std::nullopt;
    std::optional<bool> out;
    DBusMessageIter it;
    if (dbus_message_iter_init(reply, &it)) {
        DBusMessageIter inner;
        if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&it, &inner);
            it = inner;
        }
        if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t value = false;
            dbus_message_iter_get_basic(&it, &value);
            out = value != 0;
        }
    }
    dbus_message_unref(reply);
    return out;
}

class BusReader : public ScreenLockReader {
public:
    explicit BusReader(DBusConnection* c) : c_(c) {}
    ~BusReader() override {
        dbus_connection_close(c_);
        dbus_connection_unref(c_);
    }

protected:
    DBusConnection* c_;
};

class ScreenSaverServiceReader final : public BusReader {
public:
    using BusReader::BusReader;
    std::optional<bool> locked() override {
        return askBoolean(c_, dbus_message_new_method_call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                           "org.freedesktop.ScreenSaver", "GetActive"));
    }
};

class LogindLockReader final : public BusReader {
public:
    LogindLockReader(DBusConnection* c, std::string path) : BusReader(c), path_(std::move(path)) {}
    std::optional<bool> locked() override {
        DBusMessage* call = dbus_message_new_method_call("org.freedesktop.login1", path_.c_str(),
                                                         "org.freedesktop.DBus.Properties", "Get");
        if (!call) return std::nullopt;
        const char* interface = "org.freedesktop.login1.Session";
        const char* property = "LockedHint";
        dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
        return askBoolean(c_, call);
    }

private:
    std::string path_;
};

// logind escapes session ids in object paths: anything but letters and digits as _xx.
std::string sessionPath() {
    const char* id = std::getenv("XDG_SESSION_ID");
    std::string name = id && *id ? id : "auto";
    std::string out = "/org/freedesktop/login1/session/";
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char ch : name) {
        if (std::isalnum(ch)) {
            out += static_cast<char>(ch);
        } else {
            out += '_';
            out += hex[ch >> 4];
            out += hex[ch & 0xF];
        }
    }
    return out;
}

}  // namespace

std::unique_ptr<ScreenLockReader> openScreenSaverServiceReader(const std::string& address) {
    DBusConnection* c = connect(address, DBUS_BUS_SESSION);
    if (!c) return nullptr;
    return std::make_unique<ScreenSaverServiceReader>(c);
}

std::unique_ptr<ScreenLockReader> openLogindLockReader(const std::string& address) {
    DBusConnection* c = connect(address, DBUS_BUS_SYSTEM);
    if (!c) return nullptr;
    return std::make_unique<LogindLockReader>(c, sessionPath());
}

std::optional<bool> AnyLockReader::locked() {
    std::optional<bool> out;
    for (auto& r : readers_) {
        if (!r) continue;
        auto one = r->locked();
        if (one && *one) return true;
        if (one) out = false;
    }
    return out;
}

std::unique_ptr<ScreenLockReader> openDesktopLockReader(const std::string& display) {
    std::vector<std::unique_ptr<ScreenLockReader>> readers;
    readers.push_back(openXScreenSaverLockReader(display));
    readers.push_back(openScreenSaverServiceReader());
    readers.push_back(openLogindLockReader());
    return std::make_unique<AnyLockReader>(std::move(readers));
}

}  // namespace qm::platform_lock
