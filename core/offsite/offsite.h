// The relay client: for every peer that needs it, one WebSocket link to the relay service, which
// pairs it with the peer's link to the same room. It moves the engine's relay packets to the
// links and hands arriving packets to the engine; its meeting decides which peers get a link.
// The links run on a run time of its own (one worker thread, "network runtime"); every method
// here runs on the engine thread under the node's mutex, and the two sides meet only through
// bounded channels and the wake-up callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/keys/node_key.h"
#include "core/meet/engine_side.h"
#include "core/offsite/reconnect.h"

namespace quillmere_net::offsite {

using meet::Bytes;
using meet::EngineSide;
using meet::Instant;
using meet::Key;

enum class Mode { on_demand, standing };

// What a standing client takes from the daemon's configuration.
struct StandingConfig {
    bool relay_allowed = false;
    std::optional<std::string> relay_url;
    struct Peer {
        std::string public_key;  // 64 hexadecimal digits; anything else is skipped
        bool offsite = false;
    };
    std::vector<Peer> peers;
};

class Offsite {
public:
    // The run time could not be started: nothing, with the reason in `error`.
    static std::unique_ptr<Offsite> build(const keys::NodeKey& key, Mode mode, Instant now, std::string* error = nullptr);
    static std::unique_ptr<Offsite> on_demand(const keys::NodeKey& key, Instant now, std::string* error = nullptr);
    // A standing client with `config` applied.
    static std::unique_ptr<Offsite> standing(const keys::NodeKey& key, const StandingConfig& config, Instant now,
                                             std::string* error = nullptr);
    // Stops the run time without waiting for the links; their connections close.
    ~Offsite();
    Offsite(const Offsite&) = delete;
    Offsite& operator=(const Offsite&) = delete;

    // Settings; links opened afterwards use them.
    Offsite& with_endpoint(std::string url);
    // Called on the worker thread after each link event; it must only wake the engine thread.
    Offsite& with_wake(std::function<void()> wake);
    // A PEM file of extra authorities trusted for "wss" endpoints, besides the system's (the
    // environment's QUILLMERE_RELAY_CA_FILE is loaded the same way when the client is built).
    Offsite& with_ca_file(const std::string& path, std::string* error = nullptr);
    // "host:port" names resolved for the engine's STUN servers (default: the node's two).
    Offsite& with_stun_names(std::vector<std::string> names);
    Offsite& with_timing(const LinkTiming& timing);

    // Link events, the meeting's timers and the STUN look-up; ends with `send_queued`.
    void pump(EngineSide& engine, Instant now);
    // Moves the engine's queued relay packets to the links.
    void send_queued(EngineSide& engine, Instant now);
    // The host is about to send to `peer`.
    void sending(EngineSide& engine, const Key& peer, Instant now);
    void network_changed(EngineSide& engine, Instant now);
    // Tells a (new) engine what the client knows.
    void attach(EngineSide& engine, Instant now);
    void sync(const StandingConfig& config, Instant now);
    void subscribe(const Key& peer, Instant now);
    void forget(const Key& peer);
    void touch(const Key& peer, Instant now);
    std::vector<Key> rooms() const;
    // Connections the peer's link has made; nothing when it has no link.
    std::optional<std::uint64_t> connections_made(const Key& peer) const;
    // Packets waiting for the peer's link to become ready.
    std::size_t held(const Key& peer) const;
    bool has_link(const Key& peer) const;
    const std::string& endpoint() const;
    bool custom_endpoint() const;
    Mode mode() const;

    struct Impl;

private:
    explicit Offsite(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere_net::offsite
