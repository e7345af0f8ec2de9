#include "host/services/ssh/ssh_mesh_relay.h"

#include "host/server/log/host_log.h"

namespace qm::host::ssh {

std::shared_ptr<SSHMeshRelay> SSHMeshRelay::make(runtime::Executor& main, Options options) {
    return std::shared_ptr<SSHMeshRelay>(new SSHMeshRelay(main, std::move(options)));
}

SSHMeshRelay::SSHMeshRelay(runtime::Executor& main, Options options)
    : main_(main), options_(std::move(options)), relay_(service_relay::ServiceRelay::make(sshPerDevice, sshTotal, main)) {}

bool SSHMeshRelay::accept(service_relay::ServiceRelay::Transport stream, const std::string& device,
                          const std::string& name, std::function<bool(const std::string&)> allowed) {
    std::string address;
    std::weak_ptr<SSHMeshRelay> weak = weak_from_this();
    const auto outcome = relay_->open(
        std::move(stream), device, name,
        [&]() -> service_relay::ServiceRelay::Transport {
            const auto own = service_relay::ServiceForward::ownAddress(options_.addresses());
            if (!own) return nullptr;
            address = *own;
            return service_relay::ServiceForward::connectToOwnService(options_.port, own);
        },
        [weak](const service_relay::Connection& connection, std::uint64_t in, std::uint64_t out) {
            hostLog("ssh over Quillmere: " + connection.name + " ended (" + std::to_string(in) + " bytes in, " +
                    std::to_string(out) + " out)");
            if (auto self = weak.lock()) {
                self->stopRecheckIfIdle();
                if (self->onChange) self->onChange();
            }
        });
    if (const auto* refusal = std::get_if<service_relay::Refusal>(&outcome)) {
        hostLog("ssh over Quillmere: refused " + name +
                (*refusal == service_relay::Refusal::tooMany ? ", too many connections"
                                                             : ", this computer has no network address to reach SSH on"));
        return false;
    }
    const bool v6 = address.find(':') != std::string::npos;
    hostLog("ssh over Quillmere: " + name + " \u2192 " + (v6 ? "[" + address + "]" : address) + ":" +
            std::to_string(options_.port));
    startRecheck(std::move(allowed));
    if (onChange) onChange();
    return true;
}

void SSHMeshRelay::startRecheck(std::function<bool(const std::string&)> allowed) {
    if (recheckRunning_) return;
    recheckRunning_ = true;
    allowed_ = std::move(allowed);
    std::weak_ptr<SSHMeshRelay> weak = weak_from_this();
    recheck_ = main_.postAfter(sshRecheckInterval, [weak] {
        if (auto self = weak.lock()) self->recheckAccess();
    });
}

void SSHMeshRelay::recheckAccess() {
    if (!recheckRunning_) return;
    for (const auto& device : relay_->devices()) {
        if (allowed_ && allowed_(device)) continue;
        hostLog("ssh over Quillmere: " + device.substr(0, 8) + " no longer has Console access; disconnecting");
        relay_->cutDevice(device);
    }
    if (relay_->count() == 0) {
        recheckRunning_ = false;
        allowed_ = nullptr;
        return;
    }
    std::weak_ptr<SSHMeshRelay> weak = weak_from_this();
    recheck_ = main_.postAfter(sshRecheckInterval, [weak] {
        if (auto self = weak.lock()) self->recheckAccess();
    });
}

void SSHMeshRelay::stopRecheckIfIdle() {
    if (relay_->count() != 0) return;
    recheck_.cancel();
    recheckRunning_ = false;
    allowed_ = nullptr;
}

}  // namespace qm::host::ssh
