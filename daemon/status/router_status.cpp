/*
 * Words the port mapper's report: a lease counts only with both method and external address, then
 * a failure, otherwise the request is still pending.
 */
#include "daemon/status/router_status.h"

namespace quillmere_net::daemon {

std::string RouterStatus::words(std::uint16_t port) const {
    if (method && external)
        return "forwards UDP " + std::to_string(port) + " to this computer from " + *external + " (" +
               std::string(portmap::word(*method)) + ")";
    if (failed) return "forwards no port: " + std::string(portmap::word(*failed));
    return "being asked to forward a port";
}

}  // namespace quillmere_net::daemon
