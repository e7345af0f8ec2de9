// SSH connections that devices open through the private network, carried on to this computer's
// own sshd at its own network address: at most 8 per device and 32 in all, logged when they
// start, are refused or end, and checked every 5 s while any is open, so that a device that lost
// Console access is disconnected. Runs on the main executor given at creation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kit/runtime/executor.h"
#include "kit/service_relay/service_relay.h"

namespace qm::host::ssh {

inline constexpr std::int64_t sshPerDevice = 8;
inline constexpr std::int64_t sshTotal = 32;
inline constexpr auto sshRecheckInterval = std::chrono::seconds(5);
inline constexpr std::string_view refusedWithoutConsole =
    "ssh over Quillmere: refused a device without Console access here";
inline constexpr std::string_view sshActivity = "SSH through the Quillmere network";

class SSHMeshRelay : public std::enable_shared_from_this<SSHMeshRelay> {
public:
    struct Options {
        std::uint16_t port = 22;
        // The computer's addresses, the interface policy's (default route first).
        std::function<std::vector<reach::NetworkInfo::InterfaceAddress>()> addresses = [] {
            return reach::NetworkInfo::interfaceAddresses();
        };
    };

    static std::shared_ptr<SSHMeshRelay> make(runtime::Executor& main, Options options);
    static std::shared_ptr<SSHMeshRelay> make(runtime::Executor& main) { return make(main, Options{}); }

    // Relays one stream of `device` (its key fingerprint); false when refused (the stream is
    // closed then). `allowed` answers whether a device may still use Console here.
    bool accept(service_relay::ServiceRelay::Transport stream, const std::string& device, const std::string& name,
                std::function<bool(const std::string& device)> allowed);
    void stopRecheckIfIdle();
    bool rechecking() const { return recheckRunning_; }
    service_relay::ServiceRelay& relay() { return *relay_; }
    // Told on the main executor whenever a connection starts or ends (the windows that list them).
    std::function<void()> onChange;

private:
    SSHMeshRelay(runtime::Executor& main, Options options);
    void startRecheck(std::function<bool(const std::string&)> allowed);
    void recheckAccess();

    runtime::Executor& main_;
    Options options_;
    std::shared_ptr<service_relay::ServiceRelay> relay_;
    std::function<bool(const std::string&)> allowed_;
    runtime::TimerHandle recheck_;
    bool recheckRunning_ = false;
};

}  // namespace qm::host::ssh
