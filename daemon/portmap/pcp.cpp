/*
 * Obtains and deletes a UDP mapping by PCP in a single round trip, since the MAP answer holds both
 * the external address and the port. The nonce ties the calls together: map puts it in the
 * request, checks it in the answer and stores it in the lease, and a renewal or release sends the
 * stored one again.
 */
#include "daemon/portmap/pcp.h"

#include <algorithm>

#include "platform/bytes/byte_order.h"
#include "platform/crypto/crypto.h"
#include "platform/portmap_wire/portmap_wire.h"

namespace quillmere_net::portmap::pcp {

std::array<std::uint8_t, 60> map_request(const Endpoint& local, const Nonce& nonce,
                                         std::uint16_t external_port, std::uint32_t lifetime) {
    qm::portmap_wire::PcpMap m;
    m.lifetime = lifetime;
    m.client = qm::portmap_wire::ipv4Mapped(local.ip);
    m.nonce = nonce;
    m.protocol = 17;  // UDP
    m.internalPort = local.port;
    m.suggestedExternalPort = external_port;
    m.suggestedExternalAddress = qm::portmap_wire::ipv4Mapped(Ipv4{});
    return qm::portmap_wire::pcpMapRequest(m);
}

StepResult map(const Router& router, const Endpoint& local, const std::optional<Lease>& previous,
               const Exchange& exchange, const std::optional<Nonce>& fresh_nonce) {
    // A PCP server ties a mapping to the nonce that made it, so a renewal must repeat the old one;
    // a new mapping gets a fresh one.
    const bool same = same_mapping(previous, Method::pcp, router, local);
    Nonce nonce{};
    if (same) {
        nonce = previous->nonce;
    } else if (fresh_nonce) {
        nonce = *fresh_nonce;
    } else {
        qm::crypto::random_bytes(nonce);
    }
    const std::uint16_t suggested = same ? previous->external.port : local.port;
    const auto request = map_request(local, nonce, suggested, 7200);
    auto answer = exchange(local.ip, router.gateway, request, map_deadlines, accept_opcode(2, 129));
    if (!answer || answer->size() < 60) return {};
    const Bytes& a = *answer;
    // The nonce sits at bytes 24 to 35. An answer with a different one belongs to another request
    // and counts as silence, so this check comes before the result code is read.
    if (!std::equal(nonce.begin(), nonce.end(), a.begin() + 24)) return {};
    if (a[3] != 0) return {std::nullopt, true};
    // Bytes 44 to 59 hold the external address in IPv6 form; ten zero bytes and then FF FF mark an
    // IPv4 one, whose four bytes start at 56.
    if (!std::all_of(a.begin() + 44, a.begin() + 54, [](std::uint8_t b) { return b == 0; }) ||
        a[54] != 0xFF || a[55] != 0xFF)
        return {};
    // The fields are big-endian: bytes 9C and 40 give 0x9C40, port 40000.
    const auto internal = static_cast<std::uint16_t>(a[40] << 8 | a[41]);
    const auto external_port = static_cast<std::uint16_t>(a[42] << 8 | a[43]);
    const std::uint32_t lifetime = static_cast<std::uint32_t>(a[4]) << 24 |
                                   static_cast<std::uint32_t>(a[5]) << 16 |
                                   static_cast<std::uint32_t>(a[6]) << 8 | a[7];
    if (internal != local.port || lifetime == 0 || external_port == 0) return {std::nullopt, true};

    Lease lease;
    lease.router = router;
    lease.lifetime = lifetime;
    lease.nonce = nonce;
    lease.local = local;
    lease.external = Endpoint{{a[56], a[57], a[58], a[59]}, external_port};
    lease.method = Method::pcp;
    return {lease, true};
}

void release(const Lease& lease, const Exchange& exchange) {
    const auto request = map_request(lease.local, lease.nonce, 0, 0);
    (void)exchange(lease.local.ip, lease.router.gateway, request, release_deadlines, accept_opcode(2, 129));
}

}  // namespace quillmere_net::portmap::pcp
