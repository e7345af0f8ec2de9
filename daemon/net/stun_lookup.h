// The daemon's STUN lookup: resolves the default STUN servers' names on a worker thread, once,
// and gives the addresses to every engine that holds none. Used by the service loop's thread
// only; the worker reports through a one-message channel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/net/one_message.h"
#include "daemon/node/running_node.h"

namespace quillmere_net::daemon {

class StunLookup {
public:
    // Resolves "host:port" names, skipping those that do not resolve, all addresses in order.
    using Resolve = std::function<std::vector<json::SocketAddress>(const std::vector<std::string>& names)>;
    static std::vector<json::SocketAddress> resolve_names(const std::vector<std::string>& names);
    static std::vector<std::string> default_names();

    static constexpr std::chrono::seconds retry_after{60};

    explicit StunLookup(Resolve resolve = resolve_names, Spawn spawn = detached_threads(),
                        std::vector<std::string> names = default_names());
    static StunLookup with_servers(std::vector<json::SocketAddress> addresses);

    // One step: collect a finished lookup, hand resolved addresses to an engine without any,
    // or start a lookup when none is running and none waits. Nothing at all when `stun` is off.
    void attach(RunningNode& node, bool stun);
    void attach_at(RunningNode& node, bool stun, Instant now);

    const std::vector<json::SocketAddress>& resolved() const { return resolved_; }
    bool in_flight() const { return in_flight_.has_value(); }

private:
    Resolve resolve_;
    Spawn spawn_;
    std::vector<std::string> names_;
    std::optional<OneMessage<std::vector<json::SocketAddress>>> in_flight_;
    std::vector<json::SocketAddress> resolved_;
    std::optional<Instant> next_lookup_;
};

}  // namespace quillmere_net::daemon
