/*
 * Obtains a UDP port mapping by NAT-PMP in two round trips through the given Exchange: first the
 * router's external address, then the mapping itself. map joins both answers into a Lease, and
 * release later uses that lease to ask for deletion. An empty StepResult means silence, while one
 * marked answered but without a lease means the router replied and gave no usable mapping.
 */
#include "daemon/portmap/nat_pmp.h"

#include "platform/portmap_wire/portmap_wire.h"
#include "platform/bytes/byte_order.h"

namespace quillmere_net::portmap {

Exchange real_exchange() {
    return [](const Ipv4& local_ip, const Endpoint& server, std::span<const std::uint8_t> request,
              std::span<const std::chrono::milliseconds> deadlines, const Accept& accept) {
        return ask(local_ip, server, request, deadlines, accept);
    };
}

namespace nat_pmp {
namespace {

using qm::bytes::be16;
using qm::bytes::be32;

}  // namespace

std::array<std::uint8_t, 12> map_request(std::uint16_t internal_port, std::uint16_t external_port,
                                         std::uint32_t lifetime) {
    return qm::portmap_wire::natpmpMapRequest(false, internal_port, external_port, lifetime);
}

StepResult map(const Router& router, const Endpoint& local, const std::optional<Lease>& previous,
               const Exchange& exchange) {
    // A NAT-PMP answer carries the request's opcode plus 128, so 0 is answered by 128 and the
    // mapping request's 1 by 129.
    auto address = exchange(local.ip, router.gateway, external_address_request, map_deadlines,
                            accept_opcode(0, 128));
    if (!address || address->size() < 12) return {};
    if (be16(*address, 2) != 0) return {std::nullopt, true};
    const Ipv4 external_ip{(*address)[8], (*address)[9], (*address)[10], (*address)[11]};

    // A renewal asks for the external port it already had, so the public endpoint stays the same
    // if the router agrees. The router may grant another port, which is why the lease takes the
    // one in the answer.
    const std::uint16_t suggested =
        same_mapping(previous, Method::nat_pmp, router, local) ? previous->external.port : local.port;
    const auto request = map_request(local.port, suggested, 7200);
    // A router that answered the address request but not this one still counts as silent.
    auto answer = exchange(local.ip, router.gateway, request, map_deadlines, accept_opcode(0, 129));
    if (!answer || answer->size() < 16) return {};
    const std::uint16_t result = be16(*answer, 2);
    const std::uint16_t internal = be16(*answer, 8);
    const std::uint16_t external_port = be16(*answer, 10);
    const std::uint32_t lifetime = be32(*answer, 12);
    // A reply for another internal port, or one granting port 0 or no lifetime, can't make a
    // lease, yet it shows that the router speaks NAT-PMP.
    if (result != 0 || internal != local.port || external_port == 0 || lifetime == 0)
        return {std::nullopt, true};

    Lease lease;
    lease.router = router;
    lease.lifetime = lifetime;
    lease.local = local;
    lease.external = Endpoint{external_ip, external_port};
    lease.method = Method::nat_pmp;
    return {lease, true};
}

void release(const Lease& lease, const Exchange& exchange) {
    const auto request = map_request(lease.local.port, 0, 0);
    (void)exchange(lease.local.ip, lease.router.gateway, request, release_deadlines, accept_opcode(0, 129));
}

}  // namespace nat_pmp
}  // namespace quillmere_net::portmap
