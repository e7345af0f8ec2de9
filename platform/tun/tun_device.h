// The Linux tunnel interface: a TUN device from /dev/net/tun carrying bare IP packets
// (IFF_TUN | IFF_NO_PI), opened non-blocking. Stands where the platform's kernel-control
// tunnel device stood. Addresses and routes are set elsewhere (ip(8) or netlink).
// Thread use as PacketDevice; opening needs CAP_NET_ADMIN in the calling thread's namespace.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/tun/offload.h"
#include "platform/tun/packet_device.h"

namespace qm::tun {

struct OpenResult;

class TunDevice final : public PacketDevice {
public:
    // `offload`: the device carries virtio-net headers, so the kernel may hand over large TCP
    // segments (cut here into packets of the interface's MTU) and take merged runs of TCP
    // segments; reads and writes still deal in plain IP packets.
    enum class Mode { plain, offload };

    // Opens a TUN device. `name_pattern` is an interface name or a pattern with "%d" ("qm%d")
    // that the kernel completes with the first free number. On failure, `error` says why.
    static std::unique_ptr<TunDevice> open(std::string_view name_pattern, std::string& error,
                                           Mode mode = Mode::plain);

    ~TunDevice() override;
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    int fd() const override { return fd_; }
    const std::string& name() const override { return name_; }
    IoResult read_packet(std::span<std::uint8_t> buffer) override;
    IoResult write_packet(std::span<const std::uint8_t> packet) override;
    IoResult write_packets(std::span<const std::span<const std::uint8_t>> packets) override;
    // True when packets cut from an earlier read are still waiting (the descriptor may not be
    // readable then).
    bool pending() const;

    // Interface settings through the socket ioctls; false with `error` set on failure.
    bool set_mtu(int mtu, std::string& error);
    bool set_up(bool up, std::string& error);
    int mtu() const;

private:
    struct Offload;
    TunDevice(int fd, std::string name);

    int fd_ = -1;
    std::string name_;
    std::unique_ptr<Offload> offload_;
};

}  // namespace qm::tun
