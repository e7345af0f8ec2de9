// NAT-PMP: the messages and the mapping step towards a router's gateway address.
// Blocking; any thread.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "daemon/portmap/exchange.h"
#include "daemon/portmap/types.h"

namespace quillmere_net::portmap {

// One request/answer exchange as `ask` does it; tests put a scripted router in its place.
using Exchange = std::function<std::optional<Bytes>(const Ipv4& local_ip, const Endpoint& server,
                                                     std::span<const std::uint8_t> request,
                                                     std::span<const std::chrono::milliseconds> deadlines,
                                                     const Accept& accept)>;
Exchange real_exchange();

namespace nat_pmp {

inline constexpr std::array<std::uint8_t, 2> external_address_request{0, 0};

// The 12-byte request to map a UDP port (lifetime 0 deletes the mapping).
std::array<std::uint8_t, 12> map_request(std::uint16_t internal_port, std::uint16_t external_port,
                                         std::uint32_t lifetime);

StepResult map(const Router& router, const Endpoint& local, const std::optional<Lease>& previous,
               const Exchange& exchange);
void release(const Lease& lease, const Exchange& exchange);

}  // namespace nat_pmp
}  // namespace quillmere_net::portmap
