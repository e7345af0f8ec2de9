// Finding the default gateway in the kernel's IPv4 route table. Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "daemon/portmap/types.h"

namespace quillmere_net::portmap {

// The default gateway of a route table in the text form of /proc/net/route, or nothing.
std::optional<Ipv4> parse_proc_route(std::string_view text);
// The system's default IPv4 gateway, read from /proc/net/route.
std::optional<Ipv4> default_gateway();

}  // namespace quillmere_net::portmap
