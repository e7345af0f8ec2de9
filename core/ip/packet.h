// Stateless helpers over raw IPv4/IPv6 packets as they cross the tunnel interface: classifying,
// checksums, building small UDP packets, clamping the TCP MSS, fragmenting IPv4 and answering
// with ICMP fragmentation-needed, and the overlay IPv6 address of a key. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace quillmere_net::ip {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;
using Address = std::variant<V4, V6>;

inline constexpr std::size_t tunnel_mtu = 1200;
inline constexpr std::uint16_t mss_limit_v4 = 1160;
inline constexpr std::uint16_t mss_limit_v6 = 1140;

// Ties the fragments of one IPv4 packet together.
struct FragmentKey {
    V4 source{};
    std::uint16_t identification = 0;
    std::uint8_t protocol = 0;
    friend bool operator==(const FragmentKey&, const FragmentKey&) = default;
};

struct Udp {
    ByteView payload;
    V4 source{};
    V4 destination{};
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
};

bool is_tcp_syn(ByteView packet);
std::optional<Address> destination(ByteView packet);
std::optional<Address> source(ByteView packet);
std::optional<V4> ipv4_destination(ByteView packet);
std::optional<FragmentKey> first_fragment(ByteView packet);
std::optional<FragmentKey> later_fragment(ByteView packet);
// An IPv4 UDP packet's payload (a view into `packet`), addresses and ports.
std::optional<Udp> parse_udp(ByteView packet);

// fd71:6c6d:7265 followed by the first ten bytes of the key.
V6 overlay_ip6(const std::array<std::uint8_t, 32>& public_key);
V6 overlay6_network();

// RFC 1071 Internet checksum.
std::uint16_t checksum(ByteView data);
std::uint16_t checksum6(const V6& source, const V6& destination, std::uint8_t next_header, ByteView data);

Bytes udp_packet(const V4& source, const V4& destination, std::uint16_t source_port,
                 std::uint16_t destination_port, ByteView payload);
Bytes udp6_packet(const V6& source, const V6& destination, std::uint16_t source_port,
                  std::uint16_t destination_port, ByteView payload);

// The packet cut into fragments of at most `mtu` bytes (one unchanged packet when it fits, has
// header options or is empty). Needs a packet of at least 4 bytes and an MTU of at least 28.
std::vector<Bytes> fragment_v4(ByteView packet, std::size_t mtu);

void fix_tcp_checksum(std::span<std::uint8_t> packet, std::size_t transport_offset);

// Lowers (or, for IPv6, inserts) the MSS option of a TCP SYN; true when the packet changed.
bool clamp_mss(Bytes& packet);

// ICMP type 3 code 4 back to the packet's sender, announcing `mtu`. Needs at least 20 bytes.
Bytes fragmentation_needed(ByteView packet, std::size_t mtu);

}  // namespace quillmere_net::ip
