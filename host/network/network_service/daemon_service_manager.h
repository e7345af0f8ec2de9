// How the host has the system run the network daemon: registering it as a system service,
// unregistering it and reading its state. Three backends: systemd over D-Bus (the unit
// "quillmered.service"), "external" (the daemon is run by someone else, an administrator or a
// test, and counts as registered) and in memory (tests drive the state). Main executor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::host {

enum class ServiceStatus {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,  // the system asked the user to approve and was refused
    notFound = 3,
};

class DaemonServiceManager {
public:
    virtual ~DaemonServiceManager() = default;
    virtual ServiceStatus status() = 0;
    // Nothing on success, else the text to show the user.
    virtual std::optional<std::string> registerService() = 0;
    virtual std::optional<std::string> unregisterService() = 0;
    // Asks the user to approve the registration that was refused.
    virtual void requestApproval() = 0;
};

class ExternalServiceManager final : public DaemonServiceManager {
public:
    ServiceStatus status() override { return ServiceStatus::enabled; }
    std::optional<std::string> registerService() override { return std::nullopt; }
    std::optional<std::string> unregisterService() override { return std::nullopt; }
    void requestApproval() override {}
};

class InMemoryServiceManager final : public DaemonServiceManager {
public:
    ServiceStatus status() override { return status_; }
    std::optional<std::string> registerService() override;
    std::optional<std::string> unregisterService() override;
    void requestApproval() override { ++approvalRequests; }

    void setStatus(ServiceStatus status) { status_ = status; }
    // What the next calls answer: an error text, or the status they leave.
    std::optional<std::string> registerError, unregisterError;
    ServiceStatus statusAfterRegister = ServiceStatus::enabled;
    int registerCalls = 0, unregisterCalls = 0, approvalRequests = 0;

private:
    ServiceStatus status_ = ServiceStatus::notRegistered;
};

// systemd's manager on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), for `unit`.
std::unique_ptr<DaemonServiceManager> makeSystemdServiceManager(std::string unit = "quillmered.service");

// The backend a setting names: "systemd", "external" or "memory"; systemd for anything else.
std::unique_ptr<DaemonServiceManager> makeDaemonServiceManager(std::string_view backend);

}  // namespace qm::host
