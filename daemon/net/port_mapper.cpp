/*
 * Keeps at most one router lease in step with the node's socket and the configuration. Each step
 * collects a finished request, works out what should be mapped, starts a request if one is due and
 * then passes the lease's external address to the engine, so a later stage sees what the earlier
 * ones left. Workers get copies and answer through the request's channel, so the members need no
 * lock. Only stop waits for a running request.
 */
#include "daemon/net/port_mapper.h"

#include <algorithm>

namespace quillmere_net::daemon {

PortMapper::Router PortMapper::Router::real() {
    return Router{
        [](const portmap::Router& r, const portmap::Endpoint& local, const std::optional<portmap::Lease>& lease) {
            return portmap::map(r, local, lease);
        },
        [](const portmap::Lease& lease) { portmap::release(lease); },
        [](const portmap::Ipv4& gateway) { return portmap::local_address(gateway); },
    };
}

PortMapper::PortMapper(Router router, Spawn spawn) : router_(std::move(router)), spawn_(std::move(spawn)) {}

void PortMapper::release_on_worker(portmap::Lease lease) {
    // The worker gets its own copies of the function and the lease, so it does not depend on this
    // object still being there.
    spawn_([release = router_.release, lease = std::move(lease)] { release(lease); });
}

void PortMapper::give_back() {
    if (!lease_) return;
    release_on_worker(*lease_);
    lease_.reset();
    renew_at_.reset();
}

std::optional<PortMapper::Wanted> PortMapper::work_out_wanted(const RunningNode& node, const DaemonConfig& config,
                                                              bool& no_router) const {
    std::optional<portmap::Router> router;
    if (config.router) router = portmap::Router::stand_in(*config.router);
    // Set before the port and local address are looked at, so the caller can tell a missing router
    // from the other reasons for an empty result.
    no_router = !router;

    std::optional<std::uint16_t> port;
    // The IPv4 socket decides the port when there is one; the IPv6 socket is asked only when it
    // stands alone.
    const bool v6 = !node.has_socket(false);
    if (!v6 || node.has_socket(true)) {
        if (auto a = node.socket_address(v6)) port = a->port;
    }

    std::optional<portmap::Ipv4> local;
    if (router && port && *port != 0) {
        local = router_.local_address(router->gateway.ip);
        if (local && *local == portmap::Ipv4{}) local.reset();
    }
    if (!router || !port || *port == 0 || !local) return std::nullopt;
    return Wanted{*router, *port, *local};
}

std::optional<std::string> PortMapper::attach(RunningNode& node, const DaemonConfig& config) {
    return attach_at(node, config, std::chrono::steady_clock::now());
}

std::optional<std::string> PortMapper::attach_at(RunningNode& node, const DaemonConfig& config, Instant now) {
    std::optional<std::string> text;

    // 1. The outcome of the request in flight.
    if (request_) {
        std::optional<portmap::MapResult> outcome;
        const auto look = request_->channel.look(outcome);
        if (look != OneMessage<portmap::MapResult>::Look::nothing_yet) {
            // Copied first, because the reset on the next line destroys the request that holds it.
            const Wanted made_for = request_->wanted;
            request_.reset();
            if (look == OneMessage<portmap::MapResult>::Look::arrived) {
                // What is wanted changed while the request ran. A lease made for the old port or
                // network is returned and a failure is dropped, since neither says anything about
                // the present wish. An empty wanted_ also compares as different.
                if (wanted_ != made_for) {
                    if (auto* lease = std::get_if<portmap::Lease>(&*outcome)) release_on_worker(*lease);
                } else if (auto* failure = std::get_if<portmap::Failure>(&*outcome)) {
                    const bool had_lease = lease_.has_value();
                    give_back();
                    // A failure that repeats with the same kind is logged once, although the
                    // request is made again every 600 seconds. had_lease is read earlier because
                    // give_back clears the lease.
                    if (had_lease || !failure_ || failure_->kind != *failure)
                        text = "no port forwarded by the router: " + std::string(portmap::word(*failure));
                    failure_ = Failed{*failure, now + retry_after};
                } else {
                    const portmap::Lease& got = std::get<portmap::Lease>(*outcome);
                    const bool news = !lease_ || !(lease_->external == got.external) || lease_->method != got.method;
                    // On a changed external port the old mapping is returned; on the same port the
                    // new lease simply takes its place. This must come before the assignments
                    // below, because give_back clears both lease_ and renew_at_.
                    if (lease_ && lease_->external.port != got.external.port) give_back();
                    if (news)
                        text = "the router forwards UDP " + std::to_string(got.local.port) + " to this computer from " +
                               portmap::to_string(got.external) + " (" + std::string(portmap::word(got.method)) + ")";
                    lease_ = got;
                    failure_.reset();
                    renew_at_ = now + std::chrono::seconds(got.renew_after());
                }
            }
        }
    }

    const bool mapping_wanted = config.map_port && !config.home_only;
    if (!mapping_wanted) {
        // 2. Not wanted at all.
        if (lease_) text = "no longer asks the router to forward its port";
        give_back();
        failure_.reset();
        wanted_.reset();
        last_check_.reset();
    } else if (!last_check_ || now - *last_check_ >= check_every) {
        // 3. What should be mapped, looked at once every 10 seconds.
        last_check_ = now;
        bool no_router = false;
        const auto wanted = work_out_wanted(node, config, no_router);
        bool changed = false;
        if (wanted) {
            if (wanted_ != wanted) {
                wanted_ = wanted;
                // Clearing the failure lets stage 4 ask for the new port or network in this same
                // step, instead of waiting out the retry time of the old one.
                failure_.reset();
                changed = true;
            }
        } else if (wanted_) {
            wanted_.reset();
            changed = true;
            // This entry is there for status to report; it delays nothing, as failure_ is cleared
            // once something is wanted again.
            if (no_router) failure_ = Failed{portmap::Failure::no_router, now};
            else failure_.reset();
        }
        if (changed) {
            if (lease_) text = "asks the router again: the network or the port changed";
            give_back();
        }
    }

    // 4. A new request or a renewal.
    if (mapping_wanted && !request_ && wanted_) {
        const bool renew = lease_ && renew_at_ && now >= *renew_at_;
        // Without a lease the request waits for the failure's retry time: a failure at second 100
        // allows the next request from second 700.
        const bool first = !lease_ && (!failure_ || now >= failure_->wait_until);
        if (renew || first) {
            request_.emplace(Request{{}, *wanted_});
            renew_at_.reset();
            if (failure_) failure_->wait_until = now + retry_after;
            const portmap::Endpoint local{wanted_->local, wanted_->port};
            // std::function needs a copyable callable and the sender can only be moved, hence the
            // shared pointer. When its last copy goes without a send, the channel reports
            // ended_without.
            spawn_([sender = std::make_shared<OneMessage<portmap::MapResult>::Sender>(request_->channel.sender()),
                    map = router_.map, router = wanted_->router, local, lease = lease_]() {
                try {
                    sender->send(map(router, local, lease));
                } catch (const std::exception&) {
                    // Counts as a request that ended without an outcome.
                }
            });
        }
    }

    // 5. The engine's mapped candidate follows the lease.
    if (lease_) {
        json::SocketAddress external;
        std::copy(lease_->external.ip.begin(), lease_->external.ip.end(), external.address.begin());
        external.port = lease_->external.port;
        // The comparison is with the node itself, so an unchanged address is not set again on each
        // step, while a rebuilt node that lacks it is told.
        if (node.mapped_candidates() != std::vector<json::SocketAddress>{external}) node.set_mapped_candidates({external}, now);
        told_ = true;
    } else if (told_) {
        if (!node.mapped_candidates().empty()) node.set_mapped_candidates({}, now);
        told_ = false;
    }
    return text;
}

std::optional<RouterStatus> PortMapper::status() const {
    if (lease_) return RouterStatus{lease_->method, portmap::to_string(lease_->external), std::nullopt};
    if (failure_) return RouterStatus{std::nullopt, std::nullopt, failure_->kind};
    return std::nullopt;
}

void PortMapper::stop() {
    if (request_) {
        std::optional<portmap::MapResult> outcome;
        if (request_->channel.wait(outcome, stop_wait) == OneMessage<portmap::MapResult>::Look::arrived) {
            // Released right here, because a detached worker could be cut off when the process
            // ends. After a renewal, the lease still held is released below as well.
            if (auto* lease = std::get_if<portmap::Lease>(&*outcome)) router_.release(*lease);
        }
        request_.reset();
    }
    if (lease_) {
        router_.release(*lease_);
        lease_.reset();
    }
}

}  // namespace quillmere_net::daemon
