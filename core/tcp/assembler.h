// Out-of-order bookkeeping of a receive queue: which byte ranges past the next expected byte
// have arrived. Offsets are relative to the next expected byte. Value type, no threads.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quillmere_net::tcp {

class Assembler {
public:
    static constexpr std::size_t max_ranges = 64;

    // Records [offset, offset + size). False when it would need more than max_ranges separate
    // ranges (the caller then drops the segment; the peer sends it again). A range at offset 0
    // is always taken: in-order data is handed over at once by take_front and needs no slot.
    bool add(std::size_t offset, std::size_t size);
    // When data now starts at offset 0, removes that range, shifts the rest down and returns
    // its length; otherwise 0.
    std::size_t take_front();
    bool empty() const { return ranges_.empty(); }
    std::size_t range_count() const { return ranges_.size(); }
    // The ranges held, [start, end), in ascending order.
    const std::vector<std::pair<std::size_t, std::size_t>>& ranges() const { return ranges_; }

private:
    std::vector<std::pair<std::size_t, std::size_t>> ranges_;  // sorted, disjoint, [start, end)
};

}  // namespace quillmere_net::tcp
