// systemd's manager (platform/service_manager). Registering enables the unit file, reloads the
// manager and starts the unit; unregistering stops it and disables the unit file. A polkit
// refusal to register is remembered as "requires approval" until the next attempt; approving
// retries with interactive authorisation allowed, so polkit can ask the user. Unregistering is
// the person's own "Turn Off": polkit may ask them at once, and a refusal leaves the unit as it
// is (still enabled and running), which the status then reads.
#include "host/network/network_service/daemon_service_manager.h"

#include "platform/service_manager/systemd_manager.h"

namespace qm::host {
namespace {

using platform_service_manager::Result;

class SystemdServiceManager final : public DaemonServiceManager {
public:
    explicit SystemdServiceManager(std::string unit) : unit_(std::move(unit)) {}

    ServiceStatus status() override {
        if (refused_) return ServiceStatus::requiresApproval;
        const auto state = systemd_.unitFileState(unit_);
        if (!state.ok) return state.noSuchUnit() ? ServiceStatus::notFound : ServiceStatus::notRegistered;
        return state.value == "enabled" || state.value == "enabled-runtime" ? ServiceStatus::enabled
                                                                            : ServiceStatus::notRegistered;
    }

    std::optional<std::string> registerService() override { return enableAndStart(false); }

    std::optional<std::string> unregisterService() override {
        refused_ = false;
        const auto stop = systemd_.stopUnit(unit_, true);
        if (!stop.ok && stop.errorName != "org.freedesktop.systemd1.NoSuchUnit") return notStopped(stop);
        const auto disable = systemd_.disableUnitFiles({unit_}, true);
        if (!disable.ok) return notStopped(disable);
        return std::nullopt;
    }

    void requestApproval() override { enableAndStart(true); }

private:
    static std::string notStopped(const Result& result) {
        const std::string said = result.message.empty() ? result.errorName : result.message;
        return result.refused() ? "the system didn't allow it (" + said + ")" : said;
    }

    std::optional<std::string> failed(const Result& result) {
        if (result.refused()) refused_ = true;
        return result.message.empty() ? result.errorName : result.message;
    }

    std::optional<std::string> enableAndStart(bool interactive) {
        refused_ = false;
        if (const auto enable = systemd_.enableUnitFiles({unit_}, interactive); !enable.ok) return failed(enable);
        if (const auto reload = systemd_.reload(interactive); !reload.ok) return failed(reload);
        if (const auto start = systemd_.startUnit(unit_, interactive); !start.ok) return failed(start);
        return std::nullopt;
    }

    std::string unit_;
    // The system bus as DBUS_SYSTEM_BUS_ADDRESS names it when the manager is made.
    platform_service_manager::SystemdManager systemd_;
    bool refused_ = false;
};

}  // namespace

std::unique_ptr<DaemonServiceManager> makeSystemdServiceManager(std::string unit) {
    return std::make_unique<SystemdServiceManager>(std::move(unit));
}

}  // namespace qm::host
