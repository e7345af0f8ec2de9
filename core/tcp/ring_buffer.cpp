#include "core/tcp/ring_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quillmere_net::tcp {

void RingFree::operator()(std::uint8_t* p) const {
    // A mapped block's bytes go with the mapping, when the last block in it goes.
    if (mapping) mapping.reset();
    else std::free(p);
}

RingStorage RingStore::take(std::size_t least, std::size_t most, std::size_t& size) {
    Block* best = nullptr;
    for (Block& b : blocks_)
        if (b.size >= least && b.size <= most && (best == nullptr || b.size > best->size)) best = &b;
    if (best == nullptr) return nullptr;
    RingStorage out = std::move(best->storage);
    size = best->size;
    held_ -= size;
    *best = std::move(blocks_.back());
    blocks_.pop_back();
    // Whatever the last connection left in it is gone before the next one sees the block.
    std::memset(out.get(), 0, size);
    return out;
}

void RingStore::keep(RingStorage block, std::size_t size) {
    if (!block || size == 0 || size > limit_ - std::min(limit_, held_)) return;
    try {
        blocks_.push_back({std::move(block), size});
        held_ += size;
    } catch (const std::bad_alloc&) {
        // Not kept: the block is freed.
    }
}

RingBuffer::Storage RingBuffer::zeroed(std::size_t n, RingStore* store) {
    if (n == 0) return nullptr;
    if (n >= bulk_size) {
        if (std::shared_ptr<sys::HugeBlock> mapping = sys::HugeBlock::map(n)) {
            // What the page holds beyond this block serves another ring of the node (the other
            // direction, the next connection) without a fault of its own.
            std::uint8_t* const base = mapping->data();
            const std::size_t rest = mapping->size() - n;
            if (store != nullptr && rest >= n) store->keep(Storage(base + n, RingFree{mapping}), rest);
            return Storage(base, RingFree{std::move(mapping)});
        }
    }
    auto* p = static_cast<std::uint8_t*>(std::calloc(n, 1));
    if (p == nullptr) throw std::bad_alloc();
    return Storage(p);
}

RingBuffer::~RingBuffer() { give_back(); }

void RingBuffer::give_back() {
    if (store_ != nullptr && storage_) store_->keep(std::move(storage_), allocated_);
    storage_.reset();
    allocated_ = 0;
}

RingBuffer::RingBuffer(RingBuffer&& other) noexcept
    : capacity_(other.capacity_),
      store_(other.store_),
      storage_(std::move(other.storage_)),
      allocated_(std::exchange(other.allocated_, 0)),
      head_(std::exchange(other.head_, 0)),
      size_(std::exchange(other.size_, 0)) {}

RingBuffer& RingBuffer::operator=(RingBuffer&& other) noexcept {
    if (this == &other) return *this;
    give_back();
    capacity_ = other.capacity_;
    store_ = other.store_;
    storage_ = std::move(other.storage_);
    allocated_ = std::exchange(other.allocated_, 0);
    head_ = std::exchange(other.head_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

void RingBuffer::reserve_logical(std::size_t n) {
    if (n <= allocated_) return;
    std::size_t grown = std::max<std::size_t>({n, allocated_ * 2, 4096});
    if (grown > doubling_limit) grown = std::max(grown, bulk_size);
    grown = std::min(grown, capacity_);
    // A block an earlier ring left, as large as this ring may grow, saves growing it step by
    // step again.
    Storage next;
    if (store_ != nullptr) {
        std::size_t kept = 0;
        next = store_->take(grown, capacity_, kept);
        if (next) grown = kept;
    }
    if (!next) next = zeroed(grown, store_);
    // Straighten the ring while growing, keeping bytes written ahead at their logical places.
    const std::size_t old = allocated_;
    if (old > 0) {
        const std::size_t first = old - head_;
        std::memcpy(next.get(), storage_.get() + head_, first);
        std::memcpy(next.get() + first, storage_.get(), head_);
    }
    storage_ = std::move(next);
    allocated_ = grown;
    head_ = 0;
}

void RingBuffer::copy_in(std::size_t logical, std::span<const std::uint8_t> data) {
    const std::size_t cap = allocated_;
    std::size_t pos = (head_ + logical) % cap;
    const std::size_t first = std::min(data.size(), cap - pos);
    std::memcpy(storage_.get() + pos, data.data(), first);
    if (first < data.size()) std::memcpy(storage_.get(), data.data() + first, data.size() - first);
}

std::size_t RingBuffer::enqueue(std::span<const std::uint8_t> data) {
    const std::size_t n = write_ahead(0, data);
    size_ += n;
    return n;
}

std::size_t RingBuffer::write_ahead(std::size_t offset, std::span<const std::uint8_t> data) {
    const std::size_t start = size_ + offset;
    if (start >= capacity_) return 0;
    const std::size_t n = std::min(data.size(), capacity_ - start);
    if (n == 0) return 0;
    reserve_logical(start + n);
    copy_in(start, data.first(n));
    return n;
}

void RingBuffer::commit(std::size_t n) { size_ = std::min(capacity_, size_ + n); }

std::size_t RingBuffer::peek(std::size_t offset, std::span<std::uint8_t> out) const {
    if (offset >= size_) return 0;
    const std::size_t n = std::min(out.size(), size_ - offset);
    const std::size_t cap = allocated_;
    const std::size_t pos = (head_ + offset) % cap;
    const std::size_t first = std::min(n, cap - pos);
    std::memcpy(out.data(), storage_.get() + pos, first);
    if (first < n) std::memcpy(out.data() + first, storage_.get(), n - first);
    return n;
}

std::span<const std::uint8_t> RingBuffer::view(std::size_t offset, std::size_t n) const {
    if (offset >= size_ || n == 0) return {};
    n = std::min(n, size_ - offset);
    const std::size_t pos = (head_ + offset) % allocated_;
    if (n > allocated_ - pos) return {};
    return {storage_.get() + pos, n};
}

std::size_t RingBuffer::dequeue(std::span<std::uint8_t> out) {
    const std::size_t n = peek(0, out);
    consume(n);
    return n;
}

void RingBuffer::consume(std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    head_ = (head_ + n) % allocated_;
    size_ -= n;
}

}  // namespace quillmere_net::tcp
