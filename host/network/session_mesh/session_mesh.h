// The phones' road into this computer over the private network: owns the host's session node
// (UDP 47021), turns session streams on mesh port 47020 into secure channels for admission, hands
// SSH streams on mesh port 22 on, remembers each phone's last direct address for the candidates
// that later reach it, and writes what the node reports into the host log ("session network: ").
// Main executor only; the node's events are moved onto it.
#pragma once

#include "kit/channel/device_identity.h"
#include "kit/wire/mesh_types.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/executor_gate.h"
#include "kit/session_node/session_node.h"

#include <array>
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
struct TrustedPeer;
}  // namespace qm::channel

namespace qm::mesh {
class MeshStreamTransport;
}

namespace qm::host {

class SessionMesh : public std::enable_shared_from_this<SessionMesh> {
public:
    using Key = std::array<std::uint8_t, 32>;

    struct Settings {
        // Absent: the core's own STUN servers; empty: none.
        std::optional<std::vector<std::string>> stunServers;
        // Only for tests that run the node beside another on one machine; empty: every address.
        std::optional<std::string> listenAddress;
        // The NAT64 prefix of the network, a blocking lookup run on a thread of its own. Empty:
        // none is looked for.
        std::function<std::optional<std::string>()> discoverNAT64;
    };

    static std::shared_ptr<SessionMesh> make(runtime::Executor& main, std::function<void(std::string_view)> log,
                                             Settings settings = {});

    // Set before start.
    std::optional<channel::DeviceIdentity> identity;
    std::function<void(std::shared_ptr<channel::SecureChannel>)> onSession;
    std::function<void(std::shared_ptr<mesh::MeshStreamTransport>, Key peer)> onSSHStream;
    std::function<void()> onCandidatesChanged;

    // Creates and starts the node once; logs why when the port cannot be had.
    void start(const channel::DeviceIdentity& identity, std::uint16_t port,
               const std::vector<channel::TrustedPeer>& peers, const std::vector<mesh::RelayMac>& relays,
               const std::vector<std::vector<std::uint8_t>>& relayFor);
    void removePeer(std::span<const std::uint8_t> identityKey);
    // The computer's network changed: the node looks at its paths again and the network's NAT64
    // prefix is looked up afresh (on a thread of its own, as at start).
    void networkChanged();
    // A phone's candidates for the node to probe (with its last direct address added).
    void setCandidates(std::span<const std::uint8_t> identityKey, std::vector<std::string> candidates);
    // A newly paired phone or a device this computer relays for.
    void addPeer(std::span<const std::uint8_t> identityKey);

    const std::shared_ptr<mesh::SessionNode>& node() const { return node_; }
    std::vector<std::string> localCandidates() const;
    const std::string& natKind() const { return natKind_; }
    std::uint16_t loggedPort() const { return loggedPort_; }
    std::optional<std::string> lastDirect(std::span<const std::uint8_t> networkKey) const;

    // Runs one of the node's events (on the main executor).
    void handle(const mesh::SessionNode::Event& event);

    // Stops the node's engine; the node goes with the mesh.
    ~SessionMesh();

private:
    void lookUpNAT64();
    SessionMesh(runtime::Executor& main, std::function<void(std::string_view)> log, Settings settings);
    void acceptIncoming();
    std::string unreachableDetails(std::span<const std::uint8_t> peer) const;

    runtime::Executor& main_;
    // The node's and the handshakes' threads report through it; closed when the mesh goes.
    std::shared_ptr<runtime::ExecutorGate> gate_;
    std::function<void(std::string_view)> log_;
    Settings settings_;
    std::shared_ptr<mesh::SessionNode> node_;
    std::string natKind_;
    std::uint16_t loggedPort_ = 0;
    std::map<Key, std::string> lastDirect_;
};

}  // namespace qm::host
