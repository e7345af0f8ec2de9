// The library's packet-level node of the private network: a node of the network core driven by
// its caller (no engine thread), carrying whole IP packets between a tunnel interface and the
// mesh. The caller feeds tunnel packets to send, runs poll in its own loop and writes every
// packet nextPacket returns back to the tunnel. Every instance operation holds the node's lock
// for its core call, poll included; the static functions take no lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/mesh/device_health.h"

struct qm_node;

namespace qm::mesh {

class MeshNode {
public:
    using Key = std::array<std::uint8_t, 32>;
    enum class Path : std::int32_t { none = 0, direct = 1, relay = 2 };
    // A raw value outside 0-2 makes no path.
    static std::optional<Path> pathFromRaw(std::int32_t raw);

    // One element of the core's health report.
    struct Entry {
        std::string publicKey;
        std::string route;
        std::optional<std::string> through;
        std::optional<std::string> hint;
    };
    // The report's JSON array as a map from key text to health; empty when any element is not
    // an entry. Of two entries for one key the first is kept.
    static std::map<std::string, DeviceHealth> parseHealth(std::string_view json);

    static Key generatePrivateKey();
    static Key publicKey(std::span<const std::uint8_t, 32> privateKey);

    struct Options {
        std::uint16_t port = 0;
        bool isLighthouse = false;
        std::uint32_t punchTimeoutMillis = 0;  // 0: the core's default
        bool relayOnDemand = false;
        // Absent: the core's default public STUN servers. Empty: none (the plain constructor).
        std::optional<std::vector<std::string>> stunServers;
        std::uint32_t stunKeepaliveMillis = 0;  // 0: the core's default
    };
    // The configuration text handed to the core's JSON constructor (not used for an empty STUN
    // list). Holds the private key: never logged.
    static std::string configuration(std::span<const std::uint8_t, 32> privateKey, const Options& options);

    // Nothing for a key that is not 32 bytes, a node the core cannot make, or a relay client
    // that cannot start when one is asked for.
    static std::unique_ptr<MeshNode> create(std::span<const std::uint8_t> privateKey, const Options& options);
    ~MeshNode();
    MeshNode(const MeshNode&) = delete;
    MeshNode& operator=(const MeshNode&) = delete;

    // Whether the relay client is on afterwards. Off always gives false.
    bool setRelayOnDemand(bool on, std::optional<std::span<const std::uint8_t>> privateKey = std::nullopt);
    bool relayOnDemand() const;
    Key publicKey() const;
    std::string overlayAddress() const;
    std::string overlayAddress6() const;  // "" when the core reports failure
    std::uint16_t port() const;

    bool addPeer(std::span<const std::uint8_t> publicKey, bool isLighthouse,
                 const std::optional<std::string>& endpoint = std::nullopt);
    // False for an empty list without calling the core.
    bool setCandidates(const std::vector<std::string>& candidates, std::span<const std::uint8_t> publicKey);
    bool removePeer(std::span<const std::uint8_t> publicKey);

    std::map<std::string, DeviceHealth> health() const;
    std::vector<std::string> localCandidates() const;
    void networkChanged();

    void send(std::span<const std::uint8_t> packet);
    // True when the core's turn succeeded.
    bool poll(std::uint32_t timeoutMillis);
    std::optional<std::vector<std::uint8_t>> nextPacket();
    Path path(std::span<const std::uint8_t, 32> to) const;

private:
    explicit MeshNode(qm_node* handle) : handle_(handle) {}

    qm_node* handle_;
    mutable std::mutex lock_;
};

}  // namespace qm::mesh
