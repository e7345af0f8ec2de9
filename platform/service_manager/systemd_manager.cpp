/*
 * Turns each request into one blocking method call on systemd's manager object and its reply into
 * a Result. The public methods just choose the method name and arguments; call() does the rest,
 * reporting an unreachable bus in the same fields as an error from the bus.
 */
#include "platform/service_manager/systemd_manager.h"

#include "platform/dbus/bus.h"

namespace qm::platform_service_manager {

namespace {

using platform_dbus::arguments;
using platform_dbus::Bus;

const platform_dbus::Object manager{"org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                    "org.freedesktop.systemd1.Manager"};
constexpr auto callTimeout = std::chrono::seconds(25);

}  // namespace

// InteractiveAuthorizationRequired means that polkit would have asked but the call did not allow
// it, so the same request may succeed with `interactive` set.
bool Result::refused() const {
    return errorName == "org.freedesktop.DBus.Error.AccessDenied" ||
           errorName == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" ||
           errorName == "org.freedesktop.PolicyKit1.Error.NotAuthorized";
}

// Unit calls answer NoSuchUnit, while unit file lookups report a missing file as FileNotFound.
bool Result::noSuchUnit() const {
    return errorName == "org.freedesktop.systemd1.NoSuchUnit" || errorName == "org.freedesktop.DBus.Error.FileNotFound";
}

SystemdManager::SystemdManager() : bus_(Bus::open(Bus::Kind::system)) {}

SystemdManager::~SystemdManager() = default;

Result SystemdManager::call(const char* method, const platform_dbus::Arguments& values, bool interactive) {
    Result result;
    if (!bus_) {
        result.errorName = "org.freedesktop.DBus.Error.Disconnected";
        result.message = "the system bus cannot be reached";
        return result;
    }
    const auto reply = bus_->call(manager, method, values, callTimeout, interactive ? unsigned{platform_dbus::allowInteraction} : 0u);
    if (!reply.ok()) {
        result.errorName = reply.errorName;
        result.message = reply.error;
        return result;
    }
    result.ok = true;
    DBusMessageIter it;
    // A reply without arguments, such as Reload's, leaves the value empty while ok stays true.
    if (reply.arguments(it)) result.value = platform_dbus::readString(it).value_or("");
    return result;
}

Result SystemdManager::unitFileState(const std::string& unit) { return call("GetUnitFileState", arguments(unit), false); }

// The flags mean not runtime, so the links outlast a reboot, and force, so conflicting links are
// replaced. This starts nothing, and the manager needs reload() to see the change.
Result SystemdManager::enableUnitFiles(const std::vector<std::string>& units, bool interactive) {
    return call("EnableUnitFiles", arguments(units, false, true), interactive);
}

Result SystemdManager::disableUnitFiles(const std::vector<std::string>& units, bool interactive) {
    return call("DisableUnitFiles", arguments(units, false), interactive);
}

Result SystemdManager::reload(bool interactive) { return call("Reload", {}, interactive); }

// Success means that the job was queued, not that the unit is running yet.
Result SystemdManager::startUnit(const std::string& unit, bool interactive) {
    return call("StartUnit", arguments(unit, std::string("replace")), interactive);
}

Result SystemdManager::stopUnit(const std::string& unit, bool interactive) {
    return call("StopUnit", arguments(unit, std::string("replace")), interactive);
}

}  // namespace qm::platform_service_manager
