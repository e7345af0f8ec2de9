// A summary of the relay service's answer in a status record: whether the question is settled,
// whether the relay is allowed and whether this node uses it. Pure values; any thread.
#pragma once

#include <optional>

namespace quillmere_net::health {

struct RelayAnswer {
    bool answered = false;
    bool allowed = false;
    bool used = false;
    friend bool operator==(const RelayAnswer&, const RelayAnswer&) = default;

    // `learned_allowed`: the allowed flag of the service answer the status holds, if any;
    // `used`: the node uses the service; `off_here`: the service is switched off here.
    static RelayAnswer of(std::optional<bool> learned_allowed, bool used, bool off_here) {
        RelayAnswer r;
        r.used = used;
        r.allowed = learned_allowed.value_or(used);
        r.answered = learned_allowed.has_value() || used || off_here;
        return r;
    }
};

}  // namespace quillmere_net::health
