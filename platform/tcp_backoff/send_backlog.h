// What a TCP socket's kernel still holds of the bytes written to it: those it has not sent yet,
// and those the peer has not acknowledged (sent or not). A sender that hands its bytes to the
// kernel and counts them done sees here the backlog that waits below it on a slow road. The
// host's connections (to phones, viewing computers and the relay) read it from here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qm::net {

// Bytes the kernel may hold of a host's connection that it has not sent yet. What is beyond waits
// in the sender's own queue, where it is counted: on a slow road the video's backlog is then seen
// (and its rate lowered, its late pictures skipped) instead of waiting for seconds in a socket
// buffer that grows to megabytes.
inline constexpr int unsentLimit = 128 * 1024;

// Has `descriptor`'s kernel report it writable only while it holds under unsentLimit unsent.
void limitUnsent(int descriptor);

// What a TCP connection's kernel has measured of its road.
struct RoadFigures {
    // Every byte the peer has acknowledged so far.
    std::uint64_t acknowledged = 0;
    // The least round trip seen lately; the receiver's own estimate where nothing was sent yet.
    std::chrono::microseconds leastRoundTrip{0};
};
// None when the kernel cannot say.
std::optional<RoadFigures> readRoad(int descriptor);

// A connected socket's send queue, read from any thread while the socket's own thread writes to
// it and closes it. Bytes of the write in progress are left out (at most all of them): the
// kernel may hold a part of them while their sender still counts them as its own.
class SendBacklog {
public:
    // The socket the figures are read from, from now on; -1 before it closes, so that no figure
    // is read from a descriptor closed (and perhaps reused) under it.
    void attach(int descriptor);
    // Bytes of the write in progress; 0 once its completion has run.
    void writing(std::size_t bytes);

    // 0 while no socket is attached or the kernel cannot say.
    std::size_t unsent() const;
    std::size_t unacknowledged() const;

private:
    std::size_t holds(unsigned long request) const;

    mutable std::mutex lock_;
    int descriptor_ = -1;
    std::size_t writing_ = 0;
};

}  // namespace qm::net
