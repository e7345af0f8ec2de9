#include "core/tcp/assembler.h"

#include <algorithm>

namespace quillmere_net::tcp {

bool Assembler::add(std::size_t offset, std::size_t size) {
    if (size == 0) return true;
    std::size_t start = offset;
    std::size_t end = offset + size;
    // Ranges that touch or overlap [start, end) merge into it.
    auto first = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                                  [](const auto& r, std::size_t s) { return r.second < s; });
    auto last = first;
    while (last != ranges_.end() && last->first <= end) {
        start = std::min(start, last->first);
        end = std::max(end, last->second);
        ++last;
    }
    if (first == last && ranges_.size() >= max_ranges && start != 0) return false;
    first = ranges_.erase(first, last);
    ranges_.insert(first, {start, end});
    return true;
}

std::size_t Assembler::take_front() {
    if (ranges_.empty() || ranges_.front().first != 0) return 0;
    const std::size_t n = ranges_.front().second;
    ranges_.erase(ranges_.begin());
    for (auto& r : ranges_) {
        r.first -= n;
        r.second -= n;
    }
    return n;
}

}  // namespace quillmere_net::tcp
