// The port mapper's report, as "status.json" carries it and the command line words it.
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/portmap/types.h"

namespace quillmere_net::daemon {

struct RouterStatus {
    std::optional<portmap::Method> method;  // how the lease in force was made
    std::optional<std::string> external;    // its external address and port
    std::optional<portmap::Failure> failed; // the last failure, when no lease is in force
    friend bool operator==(const RouterStatus&, const RouterStatus&) = default;

    // The sentence for the command-line report; `port` is the node's UDP port.
    std::string words(std::uint16_t port) const;
};

}  // namespace quillmere_net::daemon
