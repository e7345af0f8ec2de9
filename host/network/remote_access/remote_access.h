// The host's model of remote access, reaching this machine away from home: the person's
// settings, the result of the last reachability run (status, endpoints, the daemon's endpoints,
// whether the Internet can reach it), the choice about the relay service, and the assertions that
// keep the machine awake. A run maps the daemon's UDP port, UDP 47021, UDP 47022 and the session
// port (NAT-PMP first, UPnP IGD second), opens IPv6 pinholes (PCP first, UPnP second), asks the
// STUN servers in turn, lets the verdict judge, publishes, and renews before the shortest lease
// runs out. Runs go one after another through RouterLeases, which releases their mappings.
//
// Lives on the main executor: every call is made there, and runs are tasks there; router and
// STUN exchanges block on threads of their own and hand their results back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/network/remote_access/power_assertions.h"
#include "kit/mesh/service_choice.h"
#include "kit/reach/network_info.h"
#include "kit/wire/reach_types.h"
#include "kit/router/port_mapping.h"
#include "kit/router/reachability_verdict.h"
#include "kit/router/router_leases.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/task.h"
#include "kit/stun/stun.h"

namespace qm::settings {
class SettingsStore;
}

namespace qm::host {

class RemoteAccess {
public:
    struct Status {
        enum class Case { reachable, localOnly, off, checking };
        Case which = Case::checking;
        std::string text;  // the route or the reason
        // reachable("…"), localOnly("…"), off, checking
        std::string description() const;
        friend bool operator==(const Status&, const Status&) = default;
    };

    // What a run reads of the machine and its neighbours; tests put their own in place.
    struct Environment {
        std::function<std::vector<reach::NetworkInfo::InterfaceAddress>()> interfaceAddresses;
        std::function<std::optional<std::string>()> defaultGateway;
        std::function<std::optional<std::string>()> defaultIPv6Gateway;
        std::function<std::optional<std::string>(std::string_view interface)> hardwareAddress;
        // The interface of the default route, whose hardware address wakes this machine.
        std::function<std::optional<std::string>()> wakeInterface;
        // The daemon's listen port as its status says (the network service reads it); 47200 without.
        std::function<std::optional<std::uint16_t>()> daemonPort;
        std::vector<reach::STUN::Server> stunServers;
        std::function<void(std::string_view)> log;
        std::shared_ptr<PowerAssertions> power;
        // Asked of NAT-PMP and UPnP for every port mapping.
        std::uint32_t mappingLifetime = 7200;

        // The machine's own facts, hostLog, logind, and the STUN servers of the settings.
        static Environment system(const settings::SettingsStore& settings);
        // The STUN servers the settings name: the list under "stunServers" ("host:port" texts,
        // "[v6]:port" for IPv6; an empty list asks none; entries that do not read are left out),
        // else the two built-in servers with the host names of their own settings.
        static std::vector<reach::STUN::Server> stunServersFrom(const settings::SettingsStore& settings);
        static constexpr std::string_view stunServersSetting = "stunServers";
    };

    static constexpr std::uint16_t sessionMeshPort = 47021;
    static constexpr std::uint16_t enrollmentPort = 47022;
    static constexpr std::uint16_t defaultDaemonPort = 47200;
    static constexpr std::uint32_t mappingLifetime = 7200;
    static constexpr std::uint32_t pcpLifetime = 3600;
    static constexpr std::uint32_t pinholeLease = 7200;
    static constexpr double exchangeTimeout = 2.0;

    static constexpr std::string_view enabledKey = "remoteAccessEnabled";
    static constexpr std::string_view keepAwakeKey = "keepAwakeForRemote";
    static constexpr std::string_view relayForOtherMacsKey = "relayForOtherMacs";
    static constexpr std::string_view systemSleepName = "Quillmere: reachable from anywhere";
    static constexpr std::string_view displaySleepName = "Quillmere remote session";

    RemoteAccess(runtime::Executor& executor, settings::SettingsStore& settings, std::uint16_t port, bool testHost,
                 Environment environment);
    ~RemoteAccess();
    RemoteAccess(const RemoteAccess&) = delete;
    RemoteAccess& operator=(const RemoteAccess&) = delete;

    const Status& status() const { return status_; }
    const std::vector<reach::ReachableEndpoint>& endpoints() const { return endpoints_; }
    const std::vector<std::string>& meshEndpoints() const { return meshEndpoints_; }
    bool reachableFromInternet() const { return reachableFromInternet_; }
    const std::optional<std::string>& wakeMAC() const { return wakeMAC_; }
    bool enabled() const { return enabled_; }
    bool keepAwakeForRemote() const { return keepAwakeForRemote_; }
    std::uint32_t standingAssertion() const { return standingAssertion_; }
    std::uint32_t sleepAssertion() const { return sleepAssertion_; }
    bool relayForOtherMacs() const { return relayForOtherMacs_; }
    const mesh::ServiceChoice& service() const { return service_; }
    std::uint16_t port() const { return port_; }
    const std::optional<reach::PortMapping>& mapping() const { return mapping_; }
    const std::optional<reach::PortMapping>& meshMapping() const { return meshMapping_; }
    const std::optional<reach::PortMapping>& sessionMeshMapping() const { return sessionMeshMapping_; }
    const std::optional<std::string>& enrollmentEndpoint() const { return enrollmentEndpoint_; }
    const std::optional<std::string>& sessionMeshEndpoint() const { return sessionMeshEndpoint_; }
    const std::vector<std::uint32_t>& lifetimes() const { return lifetimes_; }
    reach::RouterLeases& leases() { return leases_; }

    bool hostedRelayAllowed() const { return service_.used(); }
    void setHostedRelayAllowed(bool allowed) { setUsedHere(allowed); }
    // The session node's public endpoint, when remote access and relaying for other Macs are on.
    std::vector<std::string> publicEndpoints() const;

    // Each assignment runs its handler, also when the value is unchanged.
    void setEnabled(bool enabled);
    void setKeepAwakeForRemote(bool keep);
    void setRelayForOtherMacs(bool relay);
    void setService(mesh::ServiceChoice choice);
    void adoptServiceChoice(const mesh::ServiceAnswer& answer);
    void setUsedHere(bool use);
    void giveServiceAnswer(bool allowed);
    void refreshServiceChoice();
    void setRemoteSessionActive(bool active);
    void updateSleepAssertion();
    void setWakeMAC(std::optional<std::string> mac) { wakeMAC_ = std::move(mac); }

    // A new run after the previous one (the host server calls it at start-up, when the daemon
    // is ready, after a network change and after waking).
    runtime::Task<void> refresh();
    // At quit: no renewal any more, every mapping released (within the leases' cap).
    runtime::Task<void> quit();

    // Called after each published change.
    std::function<void()> onChange;

private:
    struct RunFacts;
    runtime::Task<void> run(coding::Uuid revision);
    runtime::Task<std::optional<reach::PortMapping>> mapPort(std::uint16_t internalPort, bool udp,
                                                             std::string gateway, std::optional<std::string> client,
                                                             std::string context);
    runtime::Task<bool> openPinholes(std::vector<std::string> addresses, coding::Uuid revision, std::string context);
    reach::RouterLeases::Work runWork();
    reach::RouterLeases::Keep keepWork();
    void serviceDidChange(const mesh::ServiceChoice& previous);
    void scheduleRenewal();
    std::uint16_t currentDaemonPort() const;
    // What the mappings of a run depend on: when it is the same at the next run, that run renews
    // them in place instead of releasing them first.
    std::string mappingContext() const;
    void changed() {
        if (onChange) onChange();
    }

    runtime::Executor& executor_;
    settings::SettingsStore& settings_;
    Environment env_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    Status status_;
    std::vector<reach::ReachableEndpoint> endpoints_;
    std::vector<std::string> meshEndpoints_;
    bool reachableFromInternet_ = false;
    std::optional<std::string> wakeMAC_;
    bool enabled_ = true;
    bool keepAwakeForRemote_ = false;
    std::uint32_t standingAssertion_ = 0;
    bool relayForOtherMacs_ = true;
    mesh::ServiceChoice service_;
    bool testHost_ = false;
    std::uint16_t port_ = 47020;
    std::optional<reach::PortMapping> mapping_, meshMapping_, sessionMeshMapping_;
    std::optional<std::string> enrollmentEndpoint_, sessionMeshEndpoint_;
    reach::RouterLeases leases_;
    std::vector<std::uint32_t> lifetimes_;
    runtime::TaskHandle renewTask_;
    std::uint32_t sleepAssertion_ = 0;
    // The nonces of the PCP pinholes of the newest run, by mapping key, reused when renewing.
    std::vector<std::pair<std::string, reach::PCP::Nonce>> pcpNonces_;
};

// What the expectation of access from other networks is judged from: remote access's status and,
// for a computer reachable locally only, whether presence holds a rendezvous phones can read and
// what the phones' session node learned of the router's NAT.
struct AwayFacts {
    RemoteAccess::Status status;
    bool noteBoard = false;
    std::optional<std::string> natKind;
};

}  // namespace qm::host
