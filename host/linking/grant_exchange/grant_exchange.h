// Keeps this computer's grant courier in step with the person's other computers on the private
// network: in rounds (a timer, and on request) it sends each of them a signed letter the courier
// makes, applies the answers and keeps the network's owners in order; between rounds it answers
// the letters the others send to its listener on the overlay address. After each change of the
// courier it reports whether the persisted state, the access list or the suspended devices
// changed. One exchange task at a time; requests made while it runs give one more round.
//
// Main executor only; the sockets' work runs on the Asio runtime and comes back through the
// executor. Writes no log lines: the owner's callbacks report what matters.
#pragma once

#include "host/linking/grant_exchange/letter_connections.h"
#include "kit/grants/grant_courier.h"
#include "kit/wire/mesh_types.h"
#include "kit/runtime/executor.h"
#include "platform/crypto/crypto.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::host {

// What the exchange reads of the private network service. Every member is called on the main
// executor; an empty member counts as nothing known.
struct GrantNetworkView {
    struct Daemon {
        std::string publicKey;  // this computer's network key, 64 hexadecimal digits
        std::string overlayIPv4;
        std::string interface;  // the tunnel's interface
    };
    // The daemon's status while the service runs; nothing otherwise.
    std::function<std::optional<Daemon>()> daemon;
    // Every member of the private network (senders are identified among these).
    std::function<std::vector<mesh::MeshPeer>()> peers;
    // The computers linked directly, and those that belong to the network through a membership.
    std::function<std::vector<mesh::MeshPeer>()> linkedComputers;
    std::function<std::vector<mesh::MeshPeer>()> memberComputers;
};

class GrantExchange {
public:
    struct Options {
        std::chrono::milliseconds roundInterval{60'000};
        std::chrono::milliseconds lostTouchAfter{150'000};
        std::chrono::milliseconds connectionDeadline{8'000};
        std::uint16_t port = grants::GrantCourier::port;
        std::size_t maxConnections = 16;
        int lettersPerPeer = 3;
        // Bind the listener to the daemon's tunnel interface.
        bool bindToInterface = true;
    };

    GrantExchange(runtime::Executor& executor, Options options);
    ~GrantExchange();
    GrantExchange(const GrantExchange&) = delete;
    GrantExchange& operator=(const GrantExchange&) = delete;

    // Read and changed by the owner as well; after changing it the owner calls reportChanges.
    std::optional<grants::GrantCourier> courier;

    std::function<void()> onChange;
    std::function<void()> onRound;
    std::function<std::vector<std::string>()> addresses = [] { return std::vector<std::string>{}; };
    std::function<std::string()> name = [] { return std::string("Mac"); };
    std::function<std::vector<std::string>()> meshCandidates = [] { return std::vector<std::string>{}; };

    // Installs the courier, the network (held weakly) and the signing seed, starts the round
    // timer and runs the first round.
    void start(grants::GrantCourier courier, std::weak_ptr<GrantNetworkView> network, const crypto::SecretKey32& signer);
    void round();
    // A round now, or right after the running exchange ends.
    void requestRound();
    void reportChanges();
    // Marks the courier out of touch, reports and requests a round.
    void refresh();
    // `resumed` runs once the courier is in touch again or the timeout passed.
    void catchUp(std::chrono::milliseconds timeout, std::function<void()> resumed);

    bool calling() const { return calling_; }
    bool listening() const { return listener_ != nullptr; }
    const std::optional<std::string>& boundAddress() const { return boundAddress_; }
    std::uint16_t listeningPort() const;
    const Options& options() const { return options_; }

private:
    struct Alive;
    void scheduleTick();
    void listen(const std::string& address, const std::string& device);
    void stopListening();
    void accept(const std::string& remote, std::shared_ptr<LetterConnection> connection);
    std::optional<coding::Bytes> peerKey(const std::string& remote) const;
    void serve(std::shared_ptr<LetterConnection> connection, coding::Bytes peer);
    void exchangeAll(std::vector<mesh::MeshPeer> peers);
    void exchange(coding::Bytes peer, std::string address, int lettersSent, std::function<void()> ended);
    void finishExchange();
    void keepOwners();
    void resumeCatchUps();
    std::optional<coding::Bytes> ownNetworkKey() const;
    coding::Date wallNow() const;

    runtime::Executor& executor_;
    Options options_;
    std::weak_ptr<GrantNetworkView> network_;
    std::unique_ptr<LetterListener> listener_;
    std::optional<std::string> boundAddress_;
    runtime::TimerHandle timer_;
    bool calling_ = false;
    bool again_ = false;
    std::optional<crypto::SecretKey32> signer_;
    std::optional<grants::GrantCourier::Saved> lastSaved_;
    std::vector<grants::Access> lastAccess_;
    std::set<coding::Bytes> lastSuspended_;
    std::optional<runtime::ContinuousTime> lastTick_;
    std::vector<std::function<void()>> catchUpWaiters_;
    std::shared_ptr<Alive> alive_;
};

}  // namespace qm::host
