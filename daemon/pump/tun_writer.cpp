/*
 * One mutex guards what the caller's thread and the writer's thread share. A batch goes from
 * write() into queue_, is swapped out by run() and written with the lock released, and its buffers
 * then wait in written_ until collect() takes them along with the first error. work_ wakes the
 * writer; progress_ wakes callers held in write() or drain().
 */
#include "daemon/pump/tun_writer.h"

#include <pthread.h>

#include <span>
#include <utility>

namespace quillmere_net::daemon {

TunWriter::TunWriter(tunnel::Device& tun) : tun_(tun) {
    thread_ = std::thread([this] { run(); });
}

TunWriter::~TunWriter() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

bool TunWriter::idle() {
    std::lock_guard guard(mutex_);
    return queue_.empty() && !writing_;
}

void TunWriter::write(std::vector<Bytes>&& packets) {
    if (packets.empty()) return;
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        // Room is checked before the batch is counted, so a batch is never split: with 8191
        // packets waiting, one of 300 still goes in and makes 8491, and the next call blocks.
        progress_.wait(lock, [&] { return waiting_ < max_waiting; });
        waiting_ += packets.size();
        queue_.push_back(std::move(packets));
        wake = idle_;
    }
    // A writer at work takes the batch when it is done with the one it has: no wake then.
    if (wake) work_.notify_one();
}

std::error_code TunWriter::collect(std::vector<Bytes>& out) {
    std::lock_guard guard(mutex_);
    if (out.empty()) out.swap(written_);
    else
        for (Bytes& b : written_) out.push_back(std::move(b));
    written_.clear();
    return std::exchange(error_, {});
}

void TunWriter::drain() {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

void TunWriter::run() {
    pthread_setname_np(pthread_self(), "quillmere-tunw");
    std::vector<std::vector<Bytes>> batches;
    std::vector<std::span<const std::uint8_t>> views;
    std::unique_lock lock(mutex_);
    for (;;) {
        idle_ = true;
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        idle_ = false;
        if (queue_.empty()) return;  // stopping, and everything is written
        batches.swap(queue_);
        std::size_t taken = 0;
        for (const auto& b : batches) taken += b.size();
        waiting_ -= taken;
        // Set before the lock is released: the batch is then in neither queue_ nor written_, and
        // without the flag idle() and drain() would take the writer for finished.
        writing_ = true;
        lock.unlock();
        progress_.notify_all();
        // Everything waiting goes to the device at once, so it can merge runs of one flow.
        views.clear();
        for (const auto& b : batches)
            for (const Bytes& p : b) views.emplace_back(p);
        const std::error_code error = tun_.write_packets(views);
        lock.lock();
        // A later error doesn't replace one not yet collected, and the buffers go back even when
        // the write failed.
        if (error && !error_) error_ = error;
        for (auto& b : batches) {
            for (Bytes& p : b) written_.push_back(std::move(p));
            b.clear();
        }
        batches.clear();
        writing_ = false;
        progress_.notify_all();
    }
}

}  // namespace quillmere_net::daemon
