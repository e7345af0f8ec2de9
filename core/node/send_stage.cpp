/*
 * One mutex covers the hand-over in both directions. send() queues a batch and raises `waiting_`;
 * run() takes the whole queue, seals and sends with the mutex released, then passes the buffers
 * back through `sent_` and lowers `waiting_`. That count therefore includes datagrams in flight,
 * which is what idle(), drain() and the limit in send() rely on.
 */
#include "core/node/send_stage.h"

#include <pthread.h>

#include <utility>

namespace quillmere_net::net {

SendStage::SendStage(const Sockets& sockets, unsigned crypto_threads) : sockets_(sockets), workers_(crypto_threads) {
    thread_ = std::thread([this] { run(); });
}

SendStage::~SendStage() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    // run() returns only once the queue is empty, so batches still queued go out before the join
    // ends.
    thread_.join();
}

bool SendStage::idle() {
    std::lock_guard guard(mutex_);
    return waiting_ == 0;
}

void SendStage::send(std::vector<node::Transmit>& datagrams, wg::SealLater* seal) {
    if (datagrams.empty() && (seal == nullptr || seal->size() == 0)) return;
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        // The limit is tested before the batch is added, so one batch may overshoot it: with 8191
        // waiting, 100 more make 8291.
        progress_.wait(lock, [&] { return waiting_ < max_waiting; });
        waiting_ += datagrams.size();
        if (!spare_.empty()) {
            queue_.push_back(std::move(spare_.back()));
            spare_.pop_back();
        } else {
            queue_.emplace_back();
        }
        Batch& batch = queue_.back();
        // Swapping keeps each buffer's storage in place, so the seal jobs still point into it.
        batch.datagrams.swap(datagrams);
        if (seal != nullptr) std::swap(batch.seal, *seal);
        wake = idle_;
    }
    // A thread at work takes the batch after the one it has: no wake then.
    if (wake) work_.notify_one();
}

void SendStage::collect(std::vector<node::Bytes>& out) {
    std::lock_guard guard(mutex_);
    for (node::Bytes& b : sent_) out.push_back(std::move(b));
    sent_.clear();
}

void SendStage::drain() {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [&] { return waiting_ == 0; });
}

void SendStage::run() {
    pthread_setname_np(pthread_self(), "quillmere-send");
    std::vector<Batch> batches;
    std::vector<Outgoing> views;
    std::unique_lock lock(mutex_);
    for (;;) {
        idle_ = true;
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        idle_ = false;
        if (queue_.empty()) return;  // stopping, and everything is sent
        // Everything handed over so far goes in one pass: fewer system calls for more datagrams.
        while (!queue_.empty()) {
            batches.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        lock.unlock();
        std::size_t count = 0;
        views.clear();
        for (Batch& batch : batches) {
            count += batch.datagrams.size();
            if (batch.seal.size() > 0) {
                batch.seal.run(workers_);
                // A message the library failed to seal (zeroed) is not sent.
                for (std::size_t i = 0; i < batch.seal.size(); ++i) {
                    if (batch.seal.sealed(i)) continue;
                    // The payload's address finds its datagram; clearing that one makes the loop
                    // below skip it, while `count` still includes it.
                    const std::uint8_t* at = batch.seal.payload(i);
                    for (node::Transmit& t : batch.datagrams)
                        if (!t.bytes.empty() && at >= t.bytes.data() && at < t.bytes.data() + t.bytes.size())
                            t.bytes.clear();
                }
                batch.seal.clear();
            }
            for (const node::Transmit& t : batch.datagrams)
                if (!t.bytes.empty()) views.push_back(Outgoing{&t.to, t.bytes});
        }
        // The views point into `batches`, so the buffers may move to `sent_` only after this call.
        if (!views.empty()) sockets_.send_many(views);
        lock.lock();
        for (Batch& batch : batches) {
            for (node::Transmit& t : batch.datagrams) sent_.push_back(std::move(t.bytes));
            batch.datagrams.clear();
            spare_.push_back(std::move(batch));
        }
        batches.clear();
        // Subtracted, not zeroed, as send() may have added more meanwhile: 300 taken and 50 added
        // leaves 50.
        waiting_ -= count;
        progress_.notify_all();
    }
}

}  // namespace quillmere_net::net
