// The NAT64 prefix of an IPv6-only network, found by resolving "ipv4only.arpa" (its IPv4
// addresses 192.0.0.170 and 192.0.0.171 come back behind the prefix). The session node forms
// IPv6 candidates of IPv4 peers with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::reach::NAT64 {

// Blocking: one name lookup through the system's resolver. Nothing without a usable answer.
std::optional<std::string> discoverPrefix();
// The first answer of 16 bytes that ends in one of the well-known addresses and has a real
// prefix (not IPv4-mapped, not all zeros) gives the prefix as text ("64:ff9b::").
std::optional<std::string> prefix(const std::vector<std::vector<std::uint8_t>>& answers);

}  // namespace qm::reach::NAT64
