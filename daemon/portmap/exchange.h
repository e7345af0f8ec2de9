// The blocking UDP request/answer exchange that NAT-PMP and PCP share, and the local address
// towards a gateway. Each call opens and closes its own socket; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "daemon/portmap/types.h"

namespace quillmere_net::portmap {

using Bytes = std::vector<std::uint8_t>;
using Accept = std::function<bool(std::span<const std::uint8_t>)>;

// Sends `request` from `local_ip` to `server` and waits for an accepted answer; the request is
// sent again when each deadline (measured from the start) passes. Nothing on silence, on a
// reset or refused connection, or on a socket failure.
std::optional<Bytes> ask(const Ipv4& local_ip, const Endpoint& server, std::span<const std::uint8_t> request,
                         std::span<const std::chrono::milliseconds> deadlines, const Accept& accept);

// Accepts datagrams whose first byte is `version` and second byte `opcode`.
Accept accept_opcode(std::uint8_t version, std::uint8_t opcode);

// The local IPv4 address the system would use to reach the gateway, if any.
std::optional<Ipv4> local_address(const Ipv4& gateway_ip);

// The deadlines of one NAT-PMP or PCP exchange, and those of a release.
inline constexpr std::chrono::milliseconds map_deadlines[] = {std::chrono::milliseconds(250),
                                                              std::chrono::milliseconds(750),
                                                              std::chrono::milliseconds(1500)};
inline constexpr std::chrono::milliseconds release_deadlines[] = {std::chrono::milliseconds(250),
                                                                  std::chrono::milliseconds(750)};

}  // namespace quillmere_net::portmap
