#include "core/service_answer/answer.h"

#include <algorithm>
#include <limits>

namespace quillmere_net::service {

bool newer(const Answer& a, const Answer& b) {
    if (a.at != b.at) return a.at > b.at;
    return !a.allowed && b.allowed;
}

std::optional<Answer> newest(const std::optional<Answer>& a, const std::optional<Answer>& b) {
    if (!a) return b;
    if (!b) return a;
    return newer(*b, *a) ? b : a;
}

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
