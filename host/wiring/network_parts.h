// What the network and reach services share: the one network service (the daemon's controller),
// the one remote-access model and the adapter through which the network hooks reach remote
// access. Made by whichever of the two services installs first and kept with the services.
// Main executor.
#pragma once

#include "host/network/remote_access/remote_access.h"
#include "host/wiring/host_services.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::channel {
struct TrustedPeer;
}

namespace qm::host {
class DaemonServiceManager;
class NetworkService;
class NetworkHooks;
class RemoteAccessSeam;
class DeviceReachRequests;
struct RequestingDevice;
}  // namespace qm::host

namespace qm::host::services {

struct NetworkParts {
    NetworkParts();
    ~NetworkParts();

    std::unique_ptr<DaemonServiceManager> manager;
    std::unique_ptr<NetworkService> network;
    std::unique_ptr<RemoteAccess> remote;
    std::unique_ptr<RemoteAccessSeam> seam;
    std::unique_ptr<NetworkHooks> hooks;
    std::unique_ptr<DeviceReachRequests> requests;
    // Whether this copy of the program may register the daemon with the system.
    std::function<bool()> installedInApplications;
    // What presence does on the system's events (filled by the presence service; empty: nothing):
    // publish "asleep" right before the computer sleeps, look for knocks and refresh the account
    // network when a cloud push or a wake asks for it.
    std::function<void()> publishAsleep;
    std::function<void()> checkKnocksFromPush;
    std::function<void()> refreshAccountNetwork;
    // How joining the network of the person's computers went (the account membership's status);
    // none while no note board is configured. Filled by the presence service; empty: none.
    std::function<std::optional<std::string>()> accountNetworkStatus;
    // A round at once, past the rounds' spacing (for the host driver, whose clock moves only
    // when told and whose daemon status would go stale if it moved far).
    std::function<void()> refreshAccountNetworkNow;
    // The account carried between computers (filled by the presence service; empty: none): this
    // computer's "join my account" code, and joining the account of another's (an empty text
    // when joined, else why not), after which the account network looks again at once.
    std::function<std::optional<std::string>()> accountJoinCode;
    std::function<std::string(const std::string&)> joinAccount;
    // What the in-process nodes do on a network change (filled by the invite network's service;
    // empty: nothing): the phones' node looks at its paths and the NAT64 prefix again, the
    // enrollment node at its paths.
    std::function<void()> tellSessionNode;
    std::function<void()> tellInviteMesh;
};

// The parts of these services, made on the first call.
NetworkParts& networkParts(HostServices& services);

// The stored peer whose key is the channel's, when the server knows one.
const channel::TrustedPeer* storedPeer(const HostServices& services, const Channel& channel);

// The sending device as the device requests judge it (stored name, trust, own device, address).
RequestingDevice requestingDevice(const HostServices& services, const Channel& channel);

// Access from other networks on or off: remote access follows (its mappings start or stop);
// turning it on registers the daemon when it is not yet and this copy may; turning it off ends
// the sessions of devices that are not on a local network, also when it was off already.
void setAwayFromHome(HostServices& services, bool on);

// What the popover and the settings judge how well access from other networks is expected to work
// from: remote access's status, whether presence holds a rendezvous phones can read, and the NAT
// kind the phones' session node has seen.
AwayFacts awayFacts(HostServices& services);

// The private network and reachability facts a session is sent at its start and after each
// change: `reachability`; for a device with current access `relayOffer`, `awayFromHome` and
// `hostedRelay`; and `meshIdentity` for a device on the private network while the daemon runs.
void sendNetworkFacts(HostServices& services, const Channel& channel, bool currentAccess);
// The same to every running session.
void sendNetworkFactsToAll(HostServices& services);

}  // namespace qm::host::services
