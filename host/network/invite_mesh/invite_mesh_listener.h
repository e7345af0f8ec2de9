// The enrollment road for invited devices away from this computer's network: a second session
// node (UDP 47022) whose only peers are the enrollment keys of the open invites. A device holding
// an invite reaches it with the key derived from the invite's secret, opens a stream to mesh port
// 47020, runs the secure channel inside it and sends one `redeemInvite`; a good redemption is
// answered with `inviteMeshReady` and the phones' session node candidates.
//
// For invites that allow knocking, a relay reader per invite polls the invite relay every 2 s
// for the routes the device posted there and hands the enrollment routes to the node as the
// device's candidates (and the desktop routes to `probeDesktop` once the device redeemed).
//
// Main executor only; the node's events and the relay polls (which block, on threads of their
// own) are moved onto it.
#pragma once

#include "kit/channel/device_identity.h"
#include "kit/pairing/invite_ledger.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/executor_gate.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::channel {
class SecureChannel;
}
namespace qm::mesh {
class SessionNode;
class MeshStreamTransport;
}  // namespace qm::mesh
namespace qm::relay {
class InviteRendezvous;
}

namespace qm::host {

class InviteMeshListener : public std::enable_shared_from_this<InviteMeshListener> {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Record = pairing::InviteLedger::Record;

    static constexpr std::uint16_t enrollmentPort = 47020;
    static constexpr int mostHandshakes = 16;
    static constexpr std::chrono::seconds streamLife{15};
    static constexpr std::chrono::seconds pollPause{2};
    static constexpr std::size_t mostCandidates = 8;
    static constexpr std::size_t candidateBytes = 80;

    // The relay's answer for one invite: the routes it holds (none yet), or a failure.
    struct Poll {
        bool failed = false;
        std::optional<std::vector<std::string>> enrollment;
        std::vector<std::string> desktop;
    };
    // Reads the relay for an invite (id, secret hash); blocking, run off the main executor.
    using RelayRead = std::function<Poll(const Record& record)>;

    static std::shared_ptr<InviteMeshListener> make(runtime::Executor& main);

    // Set by the owner. Diagnostic lines for the host log; a phone's desktop routes for the
    // phones' session node; the redemption itself (the candidates to answer with, or none to
    // refuse). The relay read: the invite relay by default.
    std::function<void(std::string_view)> logDiagnostic;
    std::function<void(const Bytes& identityKey, const std::vector<std::string>& routes)> probeDesktop;
    std::function<std::optional<std::vector<std::string>>(const std::shared_ptr<channel::SecureChannel>&,
                                                          const std::string& id, const Bytes& secret)>
        redeem;
    RelayRead relayRead;

    // Creates and starts the enrollment node once; a failure leaves none (a later call tries again).
    // `listenAddress` only for tests that run several nodes on one machine.
    void start(const channel::DeviceIdentity& identity, std::uint16_t port,
               std::optional<std::vector<std::string>> stunServers,
               std::optional<std::string> listenAddress = std::nullopt);
    // The open invites that allow enrollment; may come before start.
    void update(std::vector<Record> records);

    // The enrollment node's local candidates that fit an invite (at most 8, each at most 80 bytes).
    std::vector<std::string> candidates() const;
    void addMappedCandidate(const std::string& address);
    void networkChanged();

    bool running() const { return node_ != nullptr; }
    std::uint16_t port() const;
    std::size_t openKeys() const { return keys_.size(); }
    std::size_t readers() const { return readers_.size(); }
    int handshakes() const { return handshakes_; }

    ~InviteMeshListener();

private:
    explicit InviteMeshListener(runtime::Executor& main);
    struct Reader;

    void handleEvent(const std::string& kind, const Bytes& peer, const std::string& text);
    void acceptStreams();
    void enroll(std::shared_ptr<mesh::MeshStreamTransport> transport, Bytes key, Record admitted);
    void diagnostic(const Bytes& key, std::string_view text) const;
    void startReader(const Bytes& key, const Record& record);
    void poll(std::shared_ptr<Reader> reader);
    void polled(std::shared_ptr<Reader> reader, Poll result);
    bool isOpen(const Record& record) const;
    coding::Date now() const;

    runtime::Executor& main_;
    // The node's, the channels' and the relay reader's threads report through it; closed when
    // the listener goes.
    std::shared_ptr<runtime::ExecutorGate> gate_;
    std::optional<channel::DeviceIdentity> identity_;
    std::shared_ptr<mesh::SessionNode> node_;
    std::map<Bytes, Record> keys_;
    runtime::TimerHandle expiry_;
    std::map<Bytes, std::shared_ptr<Reader>> readers_;
    // The last routes from the relay the node took, per key: enrollment and desktop.
    std::map<Bytes, std::vector<std::string>> routes_;
    std::map<Bytes, std::vector<std::string>> desktopRoutes_;
    std::map<Bytes, Bytes> admittedPhones_;
    int handshakes_ = 0;
};

}  // namespace qm::host
