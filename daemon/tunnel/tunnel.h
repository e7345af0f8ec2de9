// The system tunnel interface of the private network: a Linux TUN device ("qm%d", bare IP
// packets) given the node's overlay addresses, MTU 1280 and routes with ip(8). The daemon opens
// it and moves packets between it and the engine. No lock: the service loop is its only user.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/tunnel/device.h"

namespace qm::tun {
class TunDevice;
}

namespace quillmere_net::tunnel {

inline constexpr int interface_mtu = 1280;

// An error with its own text (a failed program), or an operating-system error.
struct Error {
    std::error_code code;
    std::string text;
};

class Tunnel final : public Device {
public:
    ~Tunnel() override;
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Opens a new interface named qm<number>; nullptr with `error` set on failure.
    static std::unique_ptr<Tunnel> open(Error& error);

    const std::string& name() const;
    int fd() const;

    // The overlay IPv4 address with the /16, MTU 1280, the link up, the 10.77.0.0/16 route.
    std::optional<Error> configure(const std::array<std::uint8_t, 4>& address);
    // The overlay IPv6 address with the /48 and the fd71:6c6d:7265::/48 route.
    std::optional<Error> configure_ipv6(const std::array<std::uint8_t, 16>& address);

    // Packets whose version nibble is neither 4 nor 6 are dropped (nothing is returned).
    ReadResult read_packet(std::span<std::uint8_t> buffer) override;
    std::error_code write_packet(std::span<const std::uint8_t> packet) override;
    std::error_code write_packets(std::span<const std::span<const std::uint8_t>> packets) override;
    int wait_fd() const override { return fd(); }

private:
    explicit Tunnel(std::unique_ptr<qm::tun::TunDevice> device);
    std::unique_ptr<qm::tun::TunDevice> device_;
};

// Runs a program (no shell) with the arguments and waits; an error unless it exits with 0.
// The error text: the program, the arguments as ["a", "b"], " failed: " and the exit status.
std::optional<Error> run(const std::string& program, const std::vector<std::string>& arguments);

// The standard compressed text form of an IPv6 address.
std::string ipv6_text(const std::array<std::uint8_t, 16>& address);

}  // namespace quillmere_net::tunnel
