// The daemon's port mapper: asks the router to forward the node's UDP port (NAT-PMP, PCP or
// UPnP) on a worker thread, renews the lease, gives it back when it is no longer wanted, tells
// the engine the external address as its mapped candidate and reports its state. Used by the
// service loop's thread only; workers report through one-message channels.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/daemon_config/daemon_config.h"
#include "daemon/net/one_message.h"
#include "daemon/node/running_node.h"
#include "daemon/portmap/portmap.h"
#include "daemon/status/router_status.h"

namespace quillmere_net::daemon {

class PortMapper {
public:
    // The router exchanges; tests replace them with scripted routers.
    struct Router {
        std::function<portmap::MapResult(const portmap::Router&, const portmap::Endpoint&, const std::optional<portmap::Lease>&)> map;
        std::function<void(const portmap::Lease&)> release;
        std::function<std::optional<portmap::Ipv4>(const portmap::Ipv4&)> local_address;
        static Router real();
    };

    static constexpr std::chrono::seconds retry_after{600};
    static constexpr std::chrono::seconds check_every{10};
    static constexpr std::chrono::seconds stop_wait{5};

    explicit PortMapper(Router router = Router::real(), Spawn spawn = detached_threads());
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // One step with the effective configuration; a text for the daemon's log, or nothing.
    std::optional<std::string> attach(RunningNode& node, const DaemonConfig& config);
    std::optional<std::string> attach_at(RunningNode& node, const DaemonConfig& config, Instant now);

    std::optional<RouterStatus> status() const;
    // After a reload: the next `attach` checks at once instead of waiting out the interval.
    void forget_last_check() { last_check_.reset(); }
    // Gives back every mapping before the daemon ends: waits at most 5 s for a request in
    // flight; both releases run on the calling thread.
    void stop();
    // Releases the lease in force, if any, on a worker so the caller never waits for the router.
    void give_back();

    const std::optional<portmap::Lease>& lease() const { return lease_; }
    bool in_flight() const { return request_.has_value(); }

private:
    struct Wanted {
        portmap::Router router;
        std::uint16_t port = 0;
        portmap::Ipv4 local{};
        friend bool operator==(const Wanted&, const Wanted&) = default;
    };
    struct Request {
        OneMessage<portmap::MapResult> channel;
        Wanted wanted;
    };
    struct Failed {
        portmap::Failure kind;
        Instant wait_until;
    };

    void release_on_worker(portmap::Lease lease);
    std::optional<Wanted> work_out_wanted(const RunningNode& node, const DaemonConfig& config, bool& no_router) const;

    Router router_;
    Spawn spawn_;
    std::optional<Request> request_;
    std::optional<portmap::Lease> lease_;
    std::optional<Instant> renew_at_;
    std::optional<Instant> last_check_;
    std::optional<Failed> failure_;
    std::optional<Wanted> wanted_;
    bool told_ = false;
};

}  // namespace quillmere_net::daemon
