// PCP MAP requests for one UDP port, and the mapping step towards a router's gateway address.
// Blocking; any thread.
#pragma once

#include <array>
#include <optional>

#include "daemon/portmap/nat_pmp.h"
#include "daemon/portmap/types.h"

namespace quillmere_net::portmap::pcp {

using Nonce = std::array<std::uint8_t, 12>;

// The 60-byte MAP request for `local`'s UDP port (lifetime 0 deletes the mapping).
std::array<std::uint8_t, 60> map_request(const Endpoint& local, const Nonce& nonce,
                                         std::uint16_t external_port, std::uint32_t lifetime);

// `fresh_nonce` is drawn from the secure random source unless a test supplies it.
StepResult map(const Router& router, const Endpoint& local, const std::optional<Lease>& previous,
               const Exchange& exchange, const std::optional<Nonce>& fresh_nonce = std::nullopt);
void release(const Lease& lease, const Exchange& exchange);

}  // namespace quillmere_net::portmap::pcp
