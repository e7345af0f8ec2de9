// Router port mapping: asks the router to forward a public UDP port to the node with NAT-PMP,
// PCP or UPnP, and deletes the mapping again. Blocking calls that keep no state between calls
// (the caller keeps the lease); any thread, several at once for different routers.
#pragma once

#include <functional>
#include <optional>
#include <variant>

#include "daemon/portmap/exchange.h"
#include "daemon/portmap/nat_pmp.h"
#include "daemon/portmap/pcp.h"
#include "daemon/portmap/route.h"
#include "daemon/portmap/types.h"
#include "daemon/portmap/upnp.h"

namespace quillmere_net::portmap {

using MapResult = std::variant<Lease, Failure>;

// Maps `local`'s UDP port through `router`; `previous` is an earlier lease to renew. Never
// answers Failure::no_router.
MapResult map(const Router& router, const Endpoint& local, const std::optional<Lease>& previous);
// Deletes the lease's mapping on the router; failures are ignored.
void release(const Lease& lease);

// The three steps and the release that `map` uses; tests replace them with scripted routers.
struct Methods {
    std::function<StepResult(const Router&, const Endpoint&, const std::optional<Lease>&)> nat_pmp;
    std::function<StepResult(const Router&, const Endpoint&, const std::optional<Lease>&)> pcp;
    std::function<StepResult(const Router&, const Endpoint&, const std::optional<Lease>&)> upnp;
    std::function<void(const Lease&)> release;
    static Methods real();
};
MapResult map_with(const Methods& methods, const Router& router, const Endpoint& local,
                   const std::optional<Lease>& previous);

}  // namespace quillmere_net::portmap
