// What the daemon's service loop needs of a tunnel device, whatever its kind: read one packet
// if one is waiting, write one packet. Used from the service loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace quillmere_net::tunnel {

struct ReadResult {
    std::size_t size = 0;     // bytes of the packet copied into the buffer; 0 when none
    std::error_code error;    // set on a real failure (never for "nothing waiting")
    bool packet() const { return size > 0 && !error; }
};

class Device {
public:
    virtual ~Device() = default;
    virtual ReadResult read_packet(std::span<std::uint8_t> buffer) = 0;
    virtual std::error_code write_packet(std::span<const std::uint8_t> packet) = 0;
    // Writes several packets, each tried even after one fails; the first failure, if any.
    virtual std::error_code write_packets(std::span<const std::span<const std::uint8_t>> packets) {
        std::error_code first;
        for (const auto& packet : packets)
            if (auto error = write_packet(packet); error && !first) first = error;
        return first;
    }
    // The descriptor that turns readable when a packet is waiting; -1 when there is none to
    // wait on (the loop then only sees packets at its next turn).
    virtual int wait_fd() const { return -1; }
};

// Where packets from the device go and where packets for it come from: the node engine.
class PacketSink {
public:
    virtual ~PacketSink() = default;
    virtual void send_packet(std::span<const std::uint8_t> packet) = 0;
};

// Moves up to `limit` waiting packets from the device to the sink; answers how many moved,
// or the device's error when the first read failed.
struct MoveResult {
    std::size_t moved = 0;
    std::error_code error;
};
MoveResult move_to_sink(Device& device, PacketSink& sink, std::size_t limit = 256);

}  // namespace quillmere_net::tunnel
