// Inside the relay server: the client's address, as the per-address limits count it and as a
// knock's routes name it: the peer's, or for a trusted proxy the last X-Forwarded-For entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/server/shard.h"

namespace qm::relay {

std::optional<AddressKey> key_of(const boost::asio::ip::address& address);
// Nothing when a trusted proxy's header cannot be read.
std::optional<AddressKey> client_address(const Shared& shared, const boost::asio::ip::tcp::endpoint& peer,
                                         std::string_view forwarded);
// The client's full address as text (IPv4-mapped IPv6 as IPv4), taken like client_address.
std::optional<std::string> client_ip_text(const Shared& shared, const boost::asio::ip::tcp::endpoint& peer,
                                          std::string_view forwarded);

}  // namespace qm::relay
