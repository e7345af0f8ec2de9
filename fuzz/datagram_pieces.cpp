// Datagram pieces arriving from peers over the tunnel. The input is a run of packets, each
// behind a 2-byte length and a byte that names the peer and how much time passes; each is
// unwrapped from its IP envelope (or taken as a bare piece) and given to one reassembler with
// small limits, which must stay inside them and give back only whole datagrams.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/pieces/piece.h"
#include "core/pieces/reassembler.h"

using namespace quillmere_net::datagram;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReassemblerLimits limits;
    limits.partials_per_peer = 4;
    limits.bytes_per_peer = 64 * 1024;
    limits.bytes_total = 96 * 1024;
    Reassembler reassembler(limits);
    Instant now{std::chrono::hours(1)};
    const std::array<std::uint8_t, 4> own{100, 64, 0, 1};

    std::span<const std::uint8_t> rest(data, size);
    while (rest.size() >= 3) {
        const std::uint8_t how = rest[0];
        std::size_t length = std::min<std::size_t>((std::size_t{rest[1]} << 8) | rest[2], rest.size() - 3);
        auto packet = rest.subspan(3, length);
        rest = rest.subspan(3 + length);
        now += std::chrono::milliseconds(100) * (how >> 4);
        PeerKey peer{};
        peer[0] = how & 3;

        ByteView piece = packet;
        if (how & 4) {
            auto inner = piece_in(packet, own);
            if (!inner) continue;
            if (inner->data() < packet.data() || inner->data() + inner->size() > packet.data() + packet.size())
                std::abort();
            piece = *inner;
        }
        auto header = parse_header(piece);
        auto whole = reassembler.ingest(peer, piece, now);
        if (whole && (!header || whole->size() > max_datagram)) std::abort();
        if (reassembler.stored_bytes() > limits.bytes_total) std::abort();
        if (reassembler.partial_count(peer) > limits.partials_per_peer) std::abort();
        if (how & 8) (void)reassembler.expire(now);
    }
    return 0;
}
