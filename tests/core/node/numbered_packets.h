// Numbered test packets: UDP packets from one engine's overlay address to another's on port
// 9000, carrying a sequence number and a pattern made from it, so that a delivered packet tells
// which one it was and whether every byte arrived as sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/ip/packet.h"
#include "core/node/engine.h"

namespace quillmere_net::node::numbered_packets {

// IPv4 and UDP headers before the payload.
inline constexpr std::size_t headers = 28;

inline std::uint8_t fill(std::uint64_t seq, std::size_t i) { return static_cast<std::uint8_t>(seq * 29 + i * 3 + 1); }

// Flow `flow` (the source port), number `seq`, `size` bytes of pattern after the number.
inline Bytes numbered(const Engine& from, const Engine& to, std::uint16_t flow, std::uint64_t seq,
                      std::size_t size = 500) {
    Bytes payload(8 + size);
    for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    for (std::size_t i = 8; i < payload.size(); ++i) payload[i] = fill(seq, i);
    return ip::udp_packet(from.overlay_ip(), to.overlay_ip(), flow, 9000, payload);
}

// The number of a delivered packet; nothing when its bytes are not as sent.
inline std::optional<std::uint64_t> sequence_of(const Bytes& p) {
    if (p.size() < headers + 8) return std::nullopt;
    std::uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq |= std::uint64_t(p[headers + i]) << (8 * i);
    for (std::size_t i = 8; i < p.size() - headers; ++i)
        if (p[headers + i] != fill(seq, i)) return std::nullopt;
    return seq;
}

inline std::uint16_t flow_of(const Bytes& p) { return static_cast<std::uint16_t>(p[20] << 8 | p[21]); }

}  // namespace quillmere_net::node::numbered_packets
