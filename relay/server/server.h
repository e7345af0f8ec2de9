// The relay server: accepts WebSocket links (TLS, or plain on loopback), joins them in rooms
// and forwards binary messages between the two links of a room.
// One I/O thread: `run()` serves on the caller's thread; `stop()` and `stats()` are safe from
// any thread. Room names are capabilities of the peers and are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "relay/server/settings.h"

namespace qm::relay {

struct ServerStats {
    std::uint64_t links = 0;            // links open now (upgraded and in a room)
    std::uint64_t rooms = 0;            // rooms with at least one link
    std::uint64_t accepted = 0;         // TCP connections accepted so far
    std::uint64_t refused = 0;          // upgrades refused (bad path, headers, limits)
    std::uint64_t forwarded = 0;        // binary messages handed to a partner
    std::uint64_t forwarded_bytes = 0;
    std::uint64_t dropped = 0;          // binary messages of links without a partner
    std::uint64_t replaced = 0;         // links closed because a newer one took their place
};

class Server {
public:
    explicit Server(ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the certificate and binds the listening socket. Empty on success, else the reason.
    std::string open();
    // The bound port, once open.
    std::uint16_t port() const;
    // Serves until stop().
    void run();
    void stop();
    ServerStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::relay
