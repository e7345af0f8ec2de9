// How the host server catches up after the machine sleeps or wakes, its network changes, or the
// person's cloud pushes: presence, the phones' session node, the invite mesh listener, the router
// leases, access expiry and the grant exchange are told, each through a hook the host server
// installs (an absent hook is skipped). A network change counts only when the path's signature
// changed; the services hear of it 2 s later. Sleep and wake come from logind (PrepareForSleep,
// with a delay inhibitor held so that "asleep" is published before the machine sleeps), and so does
// a coming power-off (PrepareForShutdown); network
// changes from the kernel's notices.
//
// Lives on the main executor: every call is made there and every hook is called there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/reach/network_change.h"
#include "kit/reach/network_info.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/task.h"
#include "platform/local_network/path.h"

namespace qm::reach {
class NetworkNotices;
}

namespace qm::host {

class SystemEvents {
public:
    static constexpr runtime::Duration settleDelay = std::chrono::seconds(2);
    static constexpr runtime::Duration presenceBusy = std::chrono::seconds(600);

    struct Hooks {
        std::function<void()> publishAsleep;  // presence with "asleep" set
        std::function<void()> expireAccess;
        std::function<void()> refreshGrantExchange;
        std::function<runtime::Task<void>()> refreshLeases;  // the remote-access run through the leases
        std::function<void(runtime::Duration)> markPresenceBusy;
        std::function<void()> tellSessionNode;  // the node's networkChanged, then the NAT64 prefix
        std::function<void()> tellInviteMesh;
        std::function<void()> checkKnocksFromPush;
        std::function<void()> refreshAccountNetwork;  // not forced: may be deferred
        std::function<void(std::string_view)> log;
        // logind announced a power-off or restart (PrepareForShutdown true).
        std::function<void()> willPowerOff;
        // What a path update reads; the system's by default.
        std::function<net::PathSnapshot()> readPath;
        std::function<std::vector<reach::NetworkInfo::InterfaceAddress>()> interfaceAddresses;
    };

    SystemEvents(runtime::Executor& executor, Hooks hooks);
    ~SystemEvents();
    SystemEvents(const SystemEvents&) = delete;
    SystemEvents& operator=(const SystemEvents&) = delete;

    void willSleep();
    void didWake();
    // The path may have changed: compare, and when it did, log and tell the services.
    void pathUpdated();
    void cloudPush();

    // Follows the kernel's notices in the calling thread's namespace; false when refused.
    bool startPathMonitor();
    // Follows logind's PrepareForSleep and PrepareForShutdown on the system bus; false without a
    // bus.
    bool observeSleepAndWake();

private:
    struct SleepWatch;
    runtime::Task<void> afterChange(std::vector<std::string> interfaces);
    runtime::Task<void> afterWake();

    runtime::Executor& executor_;
    Hooks hooks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    reach::NetworkChange networkChange_;
    std::shared_ptr<reach::NetworkNotices> pathMonitor_;
    std::unique_ptr<SleepWatch> sleepWatch_;
};

}  // namespace qm::host
