// An IP packet read from the tunnel device or decrypted from a peer: every reader of its
// headers, and the rewrites done to packets in flight (MSS clamping, checksum repair, IPv4
// fragmentation, the "fragmentation needed" answer).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/ip/packet.h"

using namespace quillmere_net::ip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t mtu = 68 + data[0] * 8;
    ByteView packet(data + 1, size - 1);
    (void)is_tcp_syn(packet);
    (void)destination(packet);
    (void)source(packet);
    (void)ipv4_destination(packet);
    (void)first_fragment(packet);
    (void)later_fragment(packet);
    if (auto udp = parse_udp(packet)) {
        if (udp->payload.data() < packet.data() || udp->payload.data() + udp->payload.size() > packet.data() + packet.size())
            std::abort();
    }
    Bytes copy(packet.begin(), packet.end());
    (void)clamp_mss(copy);
    if (packet.size() < 4) return 0;  // the writers below need at least this much
    for (const Bytes& piece : fragment_v4(packet, mtu)) {
        if (piece.size() > std::max(mtu, packet.size())) std::abort();
        (void)first_fragment(piece);
        (void)later_fragment(piece);
    }
    if (packet.size() >= 20) (void)fragmentation_needed(packet, mtu);
    return 0;
}
