// systemd's manager (org.freedesktop.systemd1) on the system bus: a unit file's state, enabling
// and disabling unit files, reloading, starting and stopping units. Each call waits at most 25 s;
// with `interactive` polkit may ask the person first. Stands where the platform's service
// management stood. Used from one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct DBusMessageIter;

namespace qm::platform_dbus {
class Bus;
}

namespace qm::platform_service_manager {

struct Result {
    bool ok = false;
    std::string value;      // a state's text ("enabled", "static", ...)
    std::string errorName;  // the bus error's name on failure
    std::string message;    // its text ("Interactive authentication required."), else its name

    // polkit or the bus said no (the person may be asked when it is tried interactively).
    bool refused() const;
    // The manager knows no such unit.
    bool noSuchUnit() const;
};

class SystemdManager {
public:
    // The system bus as DBUS_SYSTEM_BUS_ADDRESS (else the standard socket) names it now; every
    // call fails when it cannot be reached.
    SystemdManager();
    ~SystemdManager();
    SystemdManager(const SystemdManager&) = delete;
    SystemdManager& operator=(const SystemdManager&) = delete;

    Result unitFileState(const std::string& unit);
    Result enableUnitFiles(const std::vector<std::string>& units, bool interactive);  // not runtime, forced
    Result disableUnitFiles(const std::vector<std::string>& units, bool interactive);  // not runtime
    Result reload(bool interactive);
    Result startUnit(const std::string& unit, bool interactive);  // mode "replace"
    Result stopUnit(const std::string& unit, bool interactive);   // mode "replace"

private:
    std::shared_ptr<platform_dbus::Bus> bus_;
    Result call(const char* method, const std::function<bool(DBusMessageIter&)>& arguments, bool interactive);
};

}  // namespace qm::platform_service_manager
