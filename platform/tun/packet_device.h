// What the rest of the system needs of a layer-3 packet device: a pollable descriptor,
// non-blocking reads of whole IP packets (several per wake-up) and writes of whole packets.
// The Linux TUN device and an in-memory pipe for tests both implement it. A device is used
// from one thread at a time (reads and writes may come from two different threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/tun/packet_batch.h"

namespace qm::tun {

// Outcome of one read or write. `error` is an errno value; 0 means success.
struct IoResult {
    std::size_t size = 0;
    int error = 0;

    bool ok() const { return error == 0; }
    bool would_block() const;
};

class PacketDevice {
public:
    virtual ~PacketDevice() = default;

    // The descriptor to wait on for readability (and writability after a would-block write).
    virtual int fd() const = 0;
    // Interface name ("qm0") for a real device, a label for a fake.
    virtual const std::string& name() const = 0;

    // Reads one packet into `buffer`. Returns its size, or would_block() when none is waiting.
    virtual IoResult read_packet(std::span<std::uint8_t> buffer) = 0;
    // Writes one whole packet.
    virtual IoResult write_packet(std::span<const std::uint8_t> packet) = 0;
    // Writes whole packets, in order within each flow. Every packet is tried; `size` counts
    // the packets written and `error` is the first failure, if any.
    virtual IoResult write_packets(std::span<const std::span<const std::uint8_t>> packets);

    // Reads packets into `batch` (cleared first) until none is waiting or the batch is full.
    // Returns the number read; `error` is set only when a real error stopped the first read.
    IoResult read_packets(PacketBatch& batch);
};

}  // namespace qm::tun
