#include "core/relay_links/answer_rules.h"

#include <algorithm>
#include <limits>

namespace quillmere_net::service {

bool wins(const Answer& candidate, const std::optional<Answer>& current) {
    return !current || newer(candidate, *current);
}

Answer given(bool allowed, std::uint64_t now, const std::optional<Answer>& previous) {
    std::uint64_t at = now;
    if (previous) {
        const std::uint64_t after = previous->at == std::numeric_limits<std::uint64_t>::max() ? previous->at
                                                                                              : previous->at + 1;
        at = std::max(at, after);
    }
    return Answer{allowed, at};
}

std::uint64_t off_here_at(std::uint64_t now, const std::optional<Answer>& current) {
    return current ? std::max(now, current->at) : now;
}

}  // namespace quillmere_net::service
