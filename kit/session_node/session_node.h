// The host application's in-process node of the private network: one node of the network core
// with user-space streams, keyed from the device's own identity, carrying byte streams
// (MeshStreamTransport) and datagrams to peers named by their 32-byte network keys. The phones'
// node (UDP 47021) and the invite node (UDP 47022) are both SessionNodes.
//
// Threads: every operation may be called from any thread (the core serialises its own work).
// The event and datagram handlers and the streams' flags run on the core's engine thread
// "quillmere-net", after the core released its lock; users move to their own executor
// themselves. `lock_` guards only the handlers and the stream table and is never held while the
// core or a handler is called. The last reference is never released on the node's own engine
// thread (that would join the thread from itself): it goes to the poster given at creation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct qm_node;

namespace qm::channel {
class DeviceIdentity;
}

namespace qm::mesh {

class MeshStreamTransport;
struct RelayMac;

class SessionNode : public std::enable_shared_from_this<SessionNode> {
    struct Token {};

public:
    using Bytes = std::vector<std::uint8_t>;
    using Key = std::array<std::uint8_t, 32>;

    static constexpr std::uint16_t sessionPort = 47020;
    static constexpr std::uint16_t hostUDPPort = 47021;
    static constexpr std::uint16_t enrollmentUDPPort = 47022;
    static constexpr std::uint16_t sshPort = 22;

    struct Event {
        enum class Kind { needCandidates, path, unreachable, nat, incoming, localCandidatesChanged };
        Kind kind = Kind::localCandidatesChanged;
        Bytes peer;                          // needCandidates, path, unreachable (empty when absent)
        std::string text;                    // path: path name; unreachable: reason; nat: kind
        std::optional<std::string> address;  // path
        std::optional<double> rttMillis;     // path
        std::uint16_t port = 0;              // incoming
        friend bool operator==(const Event&, const Event&) = default;
    };
    // One event text of the core; nothing for text that is not an object with a text "type", and
    // for the types this node does not use.
    static std::optional<Event> parseEvent(std::string_view json);

    struct Options {
        std::uint16_t port = 0;
        std::optional<std::string> listenAddress;
        // Absent: the core's own STUN servers; empty: none.
        std::optional<std::vector<std::string>> stunServers;
        std::vector<std::string> advertise;
        std::int64_t streamBuffer = 524288;
        bool lighthouse = false;
        std::optional<std::int64_t> listenBacklog;
        // A stream's keep-alive probe after this much quiet, and the silence after which it is
        // given up (absent: the core's 5 s and 30 s); a device that vanished frees its streams.
        std::optional<std::int64_t> streamKeepAliveMillis;
        std::optional<std::int64_t> streamTimeoutMillis;
        // Runs the release of the last reference when it would happen on the engine thread
        // (the host posts it to its main executor). Empty: a short-lived thread of its own.
        std::function<void(std::function<void()>)> releaseElsewhere;
    };

    // The configuration text handed to the core. Holds the private key: never logged.
    static std::string configuration(const channel::DeviceIdentity& identity, const Options& options);
    // Nothing when the core refuses the configuration (the UDP port is taken, for one).
    static std::shared_ptr<SessionNode> create(const channel::DeviceIdentity& identity, const Options& options);

    // The node's X25519 private key, derived from the identity's Ed25519 seed.
    static Key privateKey(const channel::DeviceIdentity& identity);
    // A device's network key from its Ed25519 identity key; nothing unless 32 bytes and a valid point.
    static std::optional<Key> peerKey(std::span<const std::uint8_t> identityKey);

    SessionNode(Token, qm_node* handle, std::function<void(std::function<void()>)> releaseElsewhere);
    // Frees the core node first, so that no callback can reach a member being torn down; then
    // its streams end, so that nothing waits on them (a relayed connection frees its place).
    ~SessionNode();
    SessionNode(const SessionNode&) = delete;
    SessionNode& operator=(const SessionNode&) = delete;

    Key publicKey() const;
    std::uint16_t port() const;

    bool start();
    void stop();
    bool listen(std::uint16_t port);

    // Keys that are not 32 bytes are refused before the core is called.
    bool addPeer(std::span<const std::uint8_t> key, const std::optional<std::string>& endpoint, bool lighthouse);
    void removePeer(std::span<const std::uint8_t> key);
    bool setCandidates(const std::vector<std::string>& candidates, std::span<const std::uint8_t> key);
    void addMappedCandidate(const std::string& address);
    // The relay's network key from its identity key, added as a lighthouse at its first endpoint
    // with every endpoint as candidates. False when the key or the endpoints do not do.
    bool addRelay(const RelayMac& relay);
    std::vector<std::string> localCandidates() const;
    void networkChanged(const std::optional<std::string>& nat64Prefix);
    void setNAT64Prefix(const std::optional<std::string>& prefix);
    void refreshAddresses();

    // The next waiting stream on a listening port with its peer's key, already connected.
    std::optional<std::pair<std::shared_ptr<MeshStreamTransport>, Key>> accept(std::uint16_t port);
    // A stream to the peer's mesh port; connected later.
    std::shared_ptr<MeshStreamTransport> connect(std::span<const std::uint8_t> key, std::uint16_t port);
    bool hasStream(std::span<const std::uint8_t> key) const;
    bool sendDatagram(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> key);

    using EventHandler = std::function<void(const Event&)>;
    using DatagramHandler = std::function<void(const Bytes& key, const Bytes& payload)>;
    void setEventHandler(EventHandler handler);
    void setDatagramHandler(DatagramHandler handler);

    // The core's statistics object for the peer as JSON text; nothing for an unknown peer.
    std::optional<std::string> statsJSON(std::span<const std::uint8_t> key) const;
    // The statistics' "path", or "none".
    std::string path(std::span<const std::uint8_t> key) const;

    std::size_t streamCount() const;

private:
    friend class MeshStreamTransport;
    friend struct SessionNodeCallbacks;

    qm_node* handle() const { return handle_; }
    void registerStream(std::int64_t id, const std::shared_ptr<MeshStreamTransport>& transport);
    void unregisterStream(std::int64_t id);
    std::shared_ptr<MeshStreamTransport> stream(std::int64_t id) const;

    qm_node* const handle_;
    const std::function<void(std::function<void()>)> releaseElsewhere_;
    mutable std::mutex lock_;
    std::map<std::int64_t, std::shared_ptr<MeshStreamTransport>> streams_;
    EventHandler onEvent_;
    DatagramHandler onDatagram_;
};

}  // namespace qm::mesh
