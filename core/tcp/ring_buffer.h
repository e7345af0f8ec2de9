// Byte ring of a socket's send or receive queue. Its capacity is a limit, not an allocation:
// storage grows on demand up to the limit, so an idle or slow connection costs little memory.
// Bytes past the queued length can be written ahead (out-of-order data) and committed later.
// Value type, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/system/huge_pages.h"

namespace quillmere_net::tcp {

// Zeroed storage. A block of at least `RingBuffer::bulk_size` comes from a mapping of its own,
// aligned to and sized in huge pages and asked to be backed by them: the first touch of a fresh
// megabyte then costs one fault rather than one a page (about a tenth of the time where huge
// pages are granted). A block of half a huge page or less leaves the rest of its page to a
// second block (see RingBuffer), and the mapping goes when both have. Smaller blocks come from
// calloc: a large one taken from fresh pages is already zero and is not written over, and one
// the allocator reuses is not faulted in again.
struct RingFree {
    mutable std::shared_ptr<sys::HugeBlock> mapping;  // the mapping a block lies in; null for calloc's
    void operator()(std::uint8_t* p) const;
};
using RingStorage = std::unique_ptr<std::uint8_t[], RingFree>;

// Storage blocks that rings left behind when their sockets went, for the rings of sockets to
// come: a stack that carries connection after connection then grows a ring once, not again for
// every connection. Keeps at most `limit` bytes (0: keeps nothing).
class RingStore {
public:
    explicit RingStore(std::size_t limit) : limit_(limit) {}
    RingStore(const RingStore&) = delete;
    RingStore& operator=(const RingStore&) = delete;

    // The largest kept block of `least` to `most` bytes, zeroed again, and its size; null when
    // none fits.
    RingStorage take(std::size_t least, std::size_t most, std::size_t& size);
    // Keeps `block` of `size` bytes when it fits within the limit; frees it otherwise.
    void keep(RingStorage block, std::size_t size);
    std::size_t held() const { return held_; }
    std::size_t limit() const { return limit_; }

private:
    struct Block {
        RingStorage storage;
        std::size_t size = 0;
    };
    std::vector<Block> blocks_;
    std::size_t held_ = 0;
    std::size_t limit_;
};

class RingBuffer {
public:
    // Storage grows by doubling up to `doubling_limit`; a ring that needs more carries bulk data
    // and grows to `bulk_size` (or its capacity, when smaller) at once, rather than faulting in
    // and copying every step between; from there it doubles again.
    static constexpr std::size_t doubling_limit = 64 * 1024;
    static constexpr std::size_t bulk_size = 1024 * 1024;

    // With a store, storage comes from the blocks it keeps when one fits, and goes back to it
    // when the ring goes. The store must outlive the ring.
    explicit RingBuffer(std::size_t capacity, RingStore* store = nullptr) : capacity_(capacity), store_(store) {}
    ~RingBuffer();
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;
    RingBuffer(RingBuffer&& other) noexcept;
    RingBuffer& operator=(RingBuffer&& other) noexcept;

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    std::size_t free() const { return capacity_ - size_; }
    bool empty() const { return size_ == 0; }
    // Bytes of storage held now.
    std::size_t allocated() const { return allocated_; }

    // Appends as much as fits; returns the count taken.
    std::size_t enqueue(std::span<const std::uint8_t> data);
    // Writes at `offset` past the queued bytes without queueing them; returns the count written
    // (cut at the capacity).
    std::size_t write_ahead(std::size_t offset, std::span<const std::uint8_t> data);
    // Queues `n` bytes written ahead.
    void commit(std::size_t n);
    // Copies queued bytes starting at `offset` without removing them; returns the count.
    std::size_t peek(std::size_t offset, std::span<std::uint8_t> out) const;
    // The queued bytes [offset, offset + n) where they lie, when they lie in one piece (not across
    // the end of the storage); empty otherwise. Valid until the ring next changes.
    std::span<const std::uint8_t> view(std::size_t offset, std::size_t n) const;
    // Removes up to out.size() bytes from the front into `out`; returns the count.
    std::size_t dequeue(std::span<std::uint8_t> out);
    // Drops `n` bytes from the front.
    void consume(std::size_t n);

private:
    void reserve_logical(std::size_t n);
    void copy_in(std::size_t logical, std::span<const std::uint8_t> data);
    void give_back();

    using Storage = RingStorage;
    // `n` zeroed bytes; with a store, what a mapping holds beyond them becomes a block the
    // store keeps for the next ring.
    static Storage zeroed(std::size_t n, RingStore* store);

    std::size_t capacity_;
    RingStore* store_ = nullptr;
    Storage storage_;
    std::size_t allocated_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quillmere_net::tcp
