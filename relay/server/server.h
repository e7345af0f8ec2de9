// The relay server: accepts WebSocket links (TLS, or plain on loopback), joins them in rooms
// and forwards binary messages between the two links of a room.
// One I/O context per thread (`threads` setting). Connections are accepted on the first and
// spread over all for TLS and the upgrade request; an upgraded link then moves to the thread
// that owns its room (by a hash of the room name), so both links of a room live on one thread
// and forwarding takes no lock. `run()` serves until stop(); `stop()`, `shut_down()`,
// `log_summary()` and `stats()` are safe from any thread. Room names are capabilities of the
// peers and are never logged.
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
    std::uint64_t board_requests = 0;   // note board challenges and requests (HTTP) so far
    std::uint64_t board_connections = 0;  // connections that carried at least one of them
    std::uint64_t refused = 0;          // upgrades refused (bad path, headers, limits)
    std::uint64_t forwarded = 0;        // binary messages handed to a partner
    std::uint64_t forwarded_bytes = 0;
    std::uint64_t dropped = 0;          // binary messages of links without a partner
    std::uint64_t replaced = 0;         // links closed because a newer one took their place
    std::uint64_t queued_bytes = 0;     // what waits to be written to links now, its buffers whole
    std::uint64_t queued_peak = 0;      // the most that ever waited at once
    std::uint64_t reading_bytes = 0;    // links' read buffers now (messages on their way in)
    std::uint64_t board_bytes = 0;      // note board requests and answers held now
    std::uint64_t limited = 0;          // upgrades refused 429 (per-address limits)
    std::uint64_t stalled = 0;          // links closed by the write-stall limit
    std::uint64_t unpartnered = 0;      // links closed by the partner-wait limit
    std::uint64_t board_proofs = 0;     // note board zone proofs (signatures) checked
    std::uint64_t board_tickets = 0;    // note board zone tickets checked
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
    // Serves on the caller's thread and the I/O threads it starts, until stop() or the end
    // of a shut_down().
    void run();
    // Ends run() at once; links are dropped without a close frame.
    void stop();
    // Stops accepting, sends every link close 1001 "Going away" once what is queued for it
    // has been written, and ends run() when all links are gone or the drain limit passed.
    void shut_down();
    // Writes the counters' summary line to the log now.
    void log_summary();
    ServerStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::relay
