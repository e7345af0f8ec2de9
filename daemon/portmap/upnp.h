// The UPnP gateway client: SSDP discovery of the router's gateway device, and the SOAP calls
// that add, read and delete a UDP mapping. Blocking; opens its own sockets; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "daemon/portmap/types.h"
#include "daemon/portmap/upnp_text.h"

namespace quillmere_net::portmap::upnp {

// One HTTP/1.1 exchange over a new TCP connection, bounded by `deadline_seconds`.
std::optional<Response> http(std::string_view request, const Endpoint& address, unsigned deadline_seconds);

StepResult map(const Router& router, const Endpoint& local, const std::optional<Lease>& previous);
// Deletes the mapping of a lease that has a service; does nothing for others.
void release(const Lease& lease);

}  // namespace quillmere_net::portmap::upnp
