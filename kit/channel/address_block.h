// The block a remote address counts in, for limits per sender: an IPv4 address alone (an
// IPv4-mapped IPv6 address as its IPv4 address), an IPv6 address by its /64, which one machine
// usually holds whole. Addresses of the private network's overlay each stand alone: every device
// there has one, all in one prefix. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm::channel {

// "192.0.2.7", "20010db8000000ab::/64", "fd71:6c6d:7265::1"; text that is no address (a zone
// index is dropped first) is its own block.
std::string addressBlock(std::string_view address);

}  // namespace qm::channel
