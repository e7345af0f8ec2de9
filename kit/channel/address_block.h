// The blocks a remote address counts in, for limits per sender. Finest: an IPv4 address alone
// (an IPv4-mapped IPv6 address as its IPv4 address), an IPv6 address by its /64, which one
// machine usually holds whole. Coarser, for what one network holds: an IPv4 address's /24 and
// /16, an IPv6 address's /56 and /48 (what a home or a site is given). Addresses of the private
// network's overlay each stand alone at every level: every device there has one, all in one
// prefix. Any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qm::channel {

// "192.0.2.7", "20010db8000000ab::/64", "fd71:6c6d:7265::1"; text that is no address (a zone
// index is dropped first) is its own block.
std::string addressBlock(std::string_view address);

// The address's blocks, finest first: {"192.0.2.7", "192.0.2.0/24", "192.0.0.0/16"},
// {"20010db8000000ab::/64", "20010db8000000::/56", "20010db80000::/48"}.
struct AddressBlocks {
    static constexpr int levels = 3;
    std::array<std::string, levels> at;
    friend bool operator==(const AddressBlocks&, const AddressBlocks&) = default;
};
AddressBlocks addressBlocks(std::string_view address);

}  // namespace qm::channel
