// The host server's handlers for what the network service reports and for passing the
// remote-access state on to it: a relay-service answer heard from another of the owner's
// devices, the owner's own phones, and the copy of the remote-access settings into the network
// service. The host server creates one, keeps it with the network service and calls these from
// its hooks. Remote access is reached through RemoteAccessSeam, which the remote-access model
// fills; without it the handlers do nothing. Main executor.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/date.h"
#include "kit/mesh/service_choice.h"

namespace qm::host {

class NetworkService;

// What the hooks read of the remote-access model, and the one change they make there.
class RemoteAccessSeam {
public:
    virtual ~RemoteAccessSeam() = default;
    virtual bool enabled() const = 0;
    virtual bool reachableFromInternet() const = 0;
    virtual std::vector<std::string> meshEndpoints() const = 0;
    virtual mesh::ServiceChoice service() const = 0;
    // Merges an answer heard from another device into the held choice, keeping the newer, and saves it.
    virtual void adoptServiceChoice(bool allowed, std::uint64_t at) = 0;
};

// A stored peer of the pairing state as "own phones" needs it.
struct StoredPeerFacts {
    std::string fingerprint;
    bool ownDevice = false;
    bool accessExpires = false;
};

class NetworkHooks {
public:
    using Log = std::function<void(std::string_view)>;
    using Clock = std::function<coding::Date()>;

    NetworkHooks(NetworkService& network, RemoteAccessSeam* remote, Log log, Clock now);

    // Sets the network service's onHeardAnswer to heardAnswer.
    void install();

    // Another device passed on its answer about the relay service (as "status.json" carries
    // it): when it beats the held one it is logged and adopted. An answer dated more than a day
    // ahead counts as given now. Whether it was adopted.
    bool heardAnswer(bool allowed, std::uint64_t at);

    // The remote-access settings into the network service (each setter rewrites the daemon's
    // configuration when its value changed); the first call in the network service's life also
    // rewrites it once, compared with the file on disk.
    void syncNetworkService();

    // The fingerprints of the owner's own devices whose access does not expire.
    static std::set<std::string> ownPhones(const std::vector<StoredPeerFacts>& peers);

    static constexpr std::string_view heardLogPrefix =
        "Quillmere's relay: another of the owner's devices passed on their answer (";

private:
    NetworkService& network_;
    RemoteAccessSeam* remote_;
    Log log_;
    Clock now_;
};

}  // namespace qm::host
