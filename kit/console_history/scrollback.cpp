#include "kit/console_history/scrollback.h"

#include <algorithm>
#include <limits>

namespace qm::console_history {

ConsoleScrollback::ConsoleScrollback(std::int64_t capacity) : capacity_(std::max<std::int64_t>(capacity, 0)) {}

void ConsoleScrollback::append(std::span<const std::uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    total_ += data.size();
    const auto keep = static_cast<std::size_t>(capacity_);
    if (bytes_.size() > keep + keep / 4) {
        // A fresh buffer, so the dropped head's memory goes with the old one.
        std::vector<std::uint8_t> tail(bytes_.end() - static_cast<std::ptrdiff_t>(keep), bytes_.end());
        bytes_ = std::move(tail);
    }
}

std::pair<std::uint64_t, std::vector<std::uint8_t>> ConsoleScrollback::since(std::uint64_t offset) const {
    const std::uint64_t first = start();
    const std::uint64_t from = std::max(offset, first);
    if (from >= total_) return {total_, {}};
    return {from, std::vector<std::uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(from - first), bytes_.end())};
}

ConsoleReceiver::Delivery ConsoleReceiver::accept(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (data.size() > std::numeric_limits<std::uint64_t>::max() - offset) return Nothing{};
    const std::uint64_t end = offset + data.size();
    if (received_ >= end) return Nothing{};
    if (received_ < offset) {
        received_ = end;
        return GapThenShow{{data.begin(), data.end()}};
    }
    const auto skip = static_cast<std::ptrdiff_t>(received_ - offset);
    received_ = end;
    return Show{{data.begin() + skip, data.end()}};
}

}  // namespace qm::console_history
