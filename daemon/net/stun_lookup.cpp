/*
 * Turns STUN server names into socket addresses on a worker and hands them to a node that has
 * none. Each step first collects a finished lookup, then either gives out the known addresses or
 * starts a lookup. Once a lookup has brought at least one address, no further one is started; an
 * empty or failed one is repeated after a minute.
 */
#include "daemon/net/stun_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/config/node_config.h"

namespace quillmere_net::daemon {

std::vector<std::string> StunLookup::default_names() {
    return {config::default_stun_names.begin(), config::default_stun_names.end()};
}

std::vector<json::SocketAddress> StunLookup::resolve_names(const std::vector<std::string>& names) {
    std::vector<json::SocketAddress> out;
    for (const std::string& name : names) {
        // The last colon separates the port, since an IPv6 host contains colons itself:
        // "[::1]:3478" gives "[::1]" and "3478". The brackets are then removed, as getaddrinfo
        // expects the bare address.
        const auto colon = name.rfind(':');
        if (colon == std::string::npos) continue;
        std::string host = name.substr(0, colon);
        const std::string port = name.substr(colon + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo may list the same address once for each type, and the
        // result would hold duplicates.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) continue;
        // Frees the list on every way out, including an exception from push_back.
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
        for (const addrinfo* a = list; a; a = a->ai_next) {
            json::SocketAddress s;
            if (a->ai_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                std::memcpy(s.address.data(), &in->sin_addr, 4);
                s.port = ntohs(in->sin_port);
            } else if (a->ai_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
                s.v6 = true;
                std::memcpy(s.address.data(), &in6->sin6_addr, 16);
                s.port = ntohs(in6->sin6_port);
            } else {
                continue;
            }
            out.push_back(s);
        }
    }
    return out;
}

StunLookup::StunLookup(Resolve resolve, Spawn spawn, std::vector<std::string> names)
    : resolve_(std::move(resolve)), spawn_(std::move(spawn)), names_(std::move(names)) {}

StunLookup StunLookup::with_servers(std::vector<json::SocketAddress> addresses) {
    StunLookup lookup;
    // A filled list makes attach_at hand it out and return before any lookup; an empty one leaves
    // the normal lookup in place.
    lookup.resolved_ = std::move(addresses);
    return lookup;
}

void StunLookup::attach(RunningNode& node, bool stun) { attach_at(node, stun, std::chrono::steady_clock::now()); }

void StunLookup::attach_at(RunningNode& node, bool stun, Instant now) {
    // While STUN is off, a finished lookup stays in its channel and is collected on the first step
    // after it is turned on.
    if (!stun) return;
    if (in_flight_) {
        std::optional<std::vector<json::SocketAddress>> got;
        switch (in_flight_->look(got)) {
        case OneMessage<std::vector<json::SocketAddress>>::Look::nothing_yet: break;
        case OneMessage<std::vector<json::SocketAddress>>::Look::arrived:
            in_flight_.reset();
            if (!got->empty()) {
                resolved_ = std::move(*got);
            } else {
                // An empty list is a proper message but useless, so it is treated like a failed
                // lookup: nothing new starts for 60 seconds.
                next_lookup_ = now + retry_after;
            }
            break;
        case OneMessage<std::vector<json::SocketAddress>>::Look::ended_without:
            in_flight_.reset();
            next_lookup_ = now + retry_after;
            break;
        }
    }
    if (!resolved_.empty()) {
        // A rebuilt node starts without servers; it gets them here without a new lookup.
        if (node.stun_servers().empty()) node.set_stun_servers(resolved_, now);
        return;
    }
    if (in_flight_ || (next_lookup_ && now < *next_lookup_)) return;
    next_lookup_.reset();
    in_flight_.emplace();
    // The worker gets copies of the resolver and the names. The sender is shared because
    // std::function must be copyable.
    spawn_([sender = std::make_shared<OneMessage<std::vector<json::SocketAddress>>::Sender>(in_flight_->sender()),
            resolve = resolve_, names = names_]() {
        try {
            sender->send(resolve(names));
        } catch (const std::exception&) {
            // The lookup counts as ended without an answer and is tried again later.
        }
    });
}

}  // namespace quillmere_net::daemon
