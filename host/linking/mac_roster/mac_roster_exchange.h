// Linked computers tell one another which other computers they are linked with. Each computer
// listens on its overlay IPv4 address, TCP 47110, bound to the tunnel's interface, and answers a
// linked computer that connects (known by its overlay source address) with the roster of its
// other linked computers; every minute it connects to each of its linked computers at once,
// reads their rosters to the end (at most 65,536 bytes, 8 s) and hands each, with the sender's
// key, to the network service. Failures only cost that computer's roster in this cycle.
// Everything but the sockets runs on the main executor; sockets live on the channel runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/wire/mesh_types.h"
#include "kit/mesh/mac_roster.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/executor_gate.h"

namespace qm::host {

// What the exchange needs of the network service.
struct RosterNetworkView {
    struct Daemon {
        std::string overlayIPv4;
        std::string interface;  // the tunnel device; the listener is bound to it when not empty
    };
    using Key = std::vector<std::uint8_t>;
    // The running daemon's status; nothing while the network does not run.
    std::function<std::optional<Daemon>()> daemon;
    std::function<std::vector<mesh::MeshPeer>()> peers;
    std::function<std::set<Key>()> computerKeys;
    std::function<std::vector<mesh::MeshPeer>()> linkedComputers;
    std::function<void(const std::vector<mesh::MeshPeer>&, const Key& sender)> applyMacRoster;
};

struct RosterLimits {
    std::chrono::milliseconds interval{60'000};
    std::chrono::milliseconds fetch{8'000};
    std::chrono::milliseconds serve{10'000};
    std::size_t maxBytes = reach::MacRoster::maxBytes;
    std::size_t readSize = 16384;
    std::uint16_t port = reach::MacRoster::port;
};

// One roster from `address`, connecting from `source` (this computer's overlay address, which
// names it to the other side; any when empty). `done` on the executor, once: the roster, or why
// not ("No answer from <address>." at the limit); nothing once the gate is closed.
void fetchMacRoster(const std::shared_ptr<runtime::ExecutorGate>& gate, const std::string& address, const std::string& source,
                    const RosterLimits& limits, std::function<void(Expected<reach::MacRoster, std::string>)> done);

class MacRosterExchange {
public:
    MacRosterExchange(runtime::Executor& executor, RosterNetworkView network, RosterLimits limits = {});
    ~MacRosterExchange();
    MacRosterExchange(const MacRosterExchange&) = delete;
    MacRosterExchange& operator=(const MacRosterExchange&) = delete;

    // Pulls now and then every interval.
    void start();
    // Keeps the listener on the daemon's overlay address and starts a cycle unless one runs.
    void pull();

    bool pulling() const { return pulling_; }
    bool listening() const;
    const std::optional<std::string>& boundAddress() const { return boundAddress_; }

private:
    struct Listener;
    void bind(const RosterNetworkView::Daemon& daemon);
    void stopListening();
    void serve(const std::string& remote, const std::shared_ptr<void>& connection);

    runtime::Executor& executor_;
    // What the sockets' threads post through; closed when the exchange goes.
    const std::shared_ptr<runtime::ExecutorGate> gate_;
    RosterNetworkView network_;
    RosterLimits limits_;
    std::shared_ptr<Listener> listener_;
    std::optional<std::string> boundAddress_;
    runtime::TimerHandle timer_;
    bool pulling_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::host
