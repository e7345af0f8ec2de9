// A pair of connected in-memory packet devices for tests: a packet written on one end is
// read whole on the other. Built on a SOCK_SEQPACKET socket pair, so both ends are pollable
// like a TUN descriptor. Each end is used as a PacketDevice.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/tun/packet_device.h"

namespace qm::tun {

class PipeEnd final : public PacketDevice {
public:
    PipeEnd(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    ~PipeEnd() override;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    int fd() const override { return fd_; }
    const std::string& name() const override { return name_; }
    IoResult read_packet(std::span<std::uint8_t> buffer) override;
    IoResult write_packet(std::span<const std::uint8_t> packet) override;

private:
    int fd_;
    std::string name_;
};

// Both ends, or two null pointers if the socket pair could not be made.
std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_packet_pipe();

}  // namespace qm::tun
