/*
 * Tries the mapping methods one after another until one yields a lease, and sends a release to the
 * method that made the lease. map_with holds the order and the verdict and reaches the router just
 * through the Methods it is given; map supplies the real ones.
 */
#include "daemon/portmap/portmap.h"

#include <vector>

namespace quillmere_net::portmap {

Methods Methods::real() {
    Methods m;
    m.nat_pmp = [](const Router& r, const Endpoint& l, const std::optional<Lease>& p) {
        return nat_pmp::map(r, l, p, real_exchange());
    };
    m.pcp = [](const Router& r, const Endpoint& l, const std::optional<Lease>& p) {
        return pcp::map(r, l, p, real_exchange());
    };
    m.upnp = [](const Router& r, const Endpoint& l, const std::optional<Lease>& p) { return upnp::map(r, l, p); };
    // The namespace is spelled out because plain release would name the member of Methods here.
    m.release = [](const Lease& lease) { portmap::release(lease); };
    return m;
}

MapResult map_with(const Methods& methods, const Router& router, const Endpoint& local,
                   const std::optional<Lease>& previous) {
    std::vector<Method> order{Method::nat_pmp, Method::pcp, Method::upnp};
    // The method that worked before goes first, so a renewal reaches the same mapping: a previous
    // PCP lease gives PCP, NAT-PMP, UPnP. Erasing it before the insert keeps it from being tried
    // twice.
    if (previous) {
        std::erase(order, previous->method);
        order.insert(order.begin(), previous->method);
    }
    bool answered = false;
    for (Method method : order) {
        const auto& step = method == Method::nat_pmp ? methods.nat_pmp
                           : method == Method::pcp   ? methods.pcp
                                                     : methods.upnp;
        StepResult result = step(router, local, previous);
        // One reply from any method is enough to report refused instead of no_answer at the end.
        answered = answered || result.answered;
        if (!result.lease) continue;
        if (!is_public(result.lease->external.ip)) {
            // The router sits behind another translator: this forwarding is useless, remove it.
            methods.release(*result.lease);
            return Failure::behind_another;
        }
        return *result.lease;
    }
    return answered ? Failure::refused : Failure::no_answer;
}

MapResult map(const Router& router, const Endpoint& local, const std::optional<Lease>& previous) {
    return map_with(Methods::real(), router, local, previous);
}

void release(const Lease& lease) {
    switch (lease.method) {
        case Method::nat_pmp: nat_pmp::release(lease, real_exchange()); break;
        case Method::pcp: pcp::release(lease, real_exchange()); break;
        case Method::upnp: upnp::release(lease); break;
    }
}

}  // namespace quillmere_net::portmap
