// The request bytes of NAT-PMP (RFC 6886) and PCP MAP (RFC 6887) that the daemon's and the host's
// router clients both send. Header-only, no I/O; the readers of answers stay with each client,
// which judge them by different rules.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/bytes/byte_order.h"

namespace qm::portmap_wire {

inline constexpr std::uint16_t serverPort = 5351;

// 12 bytes: version 0, opcode 1 (UDP) or 2 (TCP), reserved, internal port, suggested external
// port, lifetime (0 deletes the mapping).
inline std::array<std::uint8_t, 12> natpmpMapRequest(bool tcp, std::uint16_t internalPort,
                                                     std::uint16_t suggestedExternal, std::uint32_t lifetime) {
    std::array<std::uint8_t, 12> r{};
    r[1] = tcp ? 2 : 1;
    bytes::put16(&r[4], internalPort);
    bytes::put16(&r[6], suggestedExternal);
    bytes::put32(&r[8], lifetime);
    return r;
}

// ::ffff:a.b.c.d
inline std::array<std::uint8_t, 16> ipv4Mapped(const std::array<std::uint8_t, 4>& ip) {
    std::array<std::uint8_t, 16> out{};
    out[10] = out[11] = 0xFF;
    std::copy(ip.begin(), ip.end(), out.begin() + 12);
    return out;
}

struct PcpMap {
    std::uint32_t lifetime = 0;
    std::array<std::uint8_t, 16> client{};
    std::array<std::uint8_t, 12> nonce{};
    std::uint8_t protocol = 17;  // IP protocol number
    std::uint16_t internalPort = 0;
    std::uint16_t suggestedExternalPort = 0;
    std::array<std::uint8_t, 16> suggestedExternalAddress{};
};

// The 60-byte MAP request, no options.
inline std::array<std::uint8_t, 60> pcpMapRequest(const PcpMap& m) {
    std::array<std::uint8_t, 60> r{};
    r[0] = 2;  // version
    r[1] = 1;  // request, opcode MAP
    bytes::put32(&r[4], m.lifetime);
    std::copy(m.client.begin(), m.client.end(), r.begin() + 8);
    std::copy(m.nonce.begin(), m.nonce.end(), r.begin() + 24);
    r[36] = m.protocol;
    bytes::put16(&r[40], m.internalPort);
    bytes::put16(&r[42], m.suggestedExternalPort);
    std::copy(m.suggestedExternalAddress.begin(), m.suggestedExternalAddress.end(), r.begin() + 44);
    return r;
}

}  // namespace qm::portmap_wire
