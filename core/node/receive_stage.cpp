#include "core/node/receive_stage.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/system/unix.h"

namespace quillmere_net::net {

namespace {
// How long the stage keeps looking at the sockets after the last datagram before it sleeps:
// datagrams of a stream come in bursts a little apart, and a thread woken from its sleep for
// each costs the burst that much latency on top.
constexpr auto keep_looking = std::chrono::microseconds(50);
}  // namespace

std::unique_ptr<ReceiveStage> ReceiveStage::create(const Sockets& sockets, std::size_t byte_budget,
                                                   std::error_code& error) {
    auto ready = sys::Waker::create(error);
    if (!ready) return nullptr;
    auto control = sys::Waker::create(error);
    if (!control) return nullptr;
    std::unique_ptr<ReceiveStage> stage(new ReceiveStage(sockets, std::move(ready), std::move(control), byte_budget));
    try {
        stage->thread_ = std::thread([s = stage.get()] { s->run(); });
    } catch (const std::system_error& e) {
        error = e.code();
        return nullptr;
    }
    return stage;
}

ReceiveStage::ReceiveStage(const Sockets& sockets, std::unique_ptr<sys::Waker> ready,
                           std::unique_ptr<sys::Waker> control, std::size_t byte_budget)
    : sockets_(sockets), ready_(std::move(ready)), control_(std::move(control)), byte_budget_(byte_budget),
      fds_(sockets.fds()), keys_(std::make_shared<const ReceiveKeyList>()) {}

ReceiveStage::Batch* ReceiveStage::take_free() {
    if (free_.empty()) {
        if (all_.size() >= batches) return nullptr;
        all_.push_back(std::make_unique<Batch>(byte_budget_));
        return all_.back().get();
    }
    Batch* batch = free_.back();
    free_.pop_back();
    return batch;
}

ReceiveStage::~ReceiveStage() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    control_->wake();
    if (thread_.joinable()) thread_.join();
}

ReceiveStage::Batch* ReceiveStage::next() {
    std::lock_guard guard(mutex_);
    if (ready_queue_.empty()) {
        // Quieted under the lock: a batch queued after this finds the signal down and raises it.
        if (signalled_) {
            ready_->drain();
            signalled_ = false;
        }
        return nullptr;
    }
    Batch* batch = ready_queue_.front();
    ready_queue_.pop_front();
    return batch;
}

void ReceiveStage::give_back(Batch* batch) {
    {
        std::lock_guard guard(mutex_);
        free_.push_back(batch);
    }
    changed_.notify_all();
}

std::error_code ReceiveStage::take_failure() {
    std::lock_guard guard(mutex_);
    if (failure_ == 0) return {};
    return std::error_code(std::exchange(failure_, 0), std::generic_category());
}

void ReceiveStage::publish(ReceiveKeyList keys) {
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto list = std::make_shared<const ReceiveKeyList>(std::move(keys));
    {
        std::lock_guard guard(keys_mutex_);
        keys_ = std::move(list);
    }
    keys_version_.fetch_add(1, std::memory_order_release);
}

void ReceiveStage::pause() {
    std::unique_lock lock(mutex_);
    pausing_ = true;
    control_->wake();
    changed_.notify_all();
    changed_.wait(lock, [&] { return paused_; });
}

void ReceiveStage::resume() {
    {
        std::lock_guard guard(mutex_);
        fds_ = sockets_.fds();
        ++fds_version_;
        pausing_ = false;
    }
    changed_.notify_all();
}

void ReceiveStage::await_opening(std::chrono::nanoseconds bound) const {
    if (!opening_.load(std::memory_order_acquire)) return;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (opening_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
}

void ReceiveStage::open(Batch& batch, const ReceiveKeyList& keys) {
    batch.opened.clear();
    if (keys.empty()) return;
    for (const Received& d : batch.datagrams) batch.opened.add_known(d.bytes, keys);
    batch.opened.run_here();
    opened_.fetch_add(batch.opened.size(), std::memory_order_relaxed);
}

void ReceiveStage::run() {
    pthread_setname_np(pthread_self(), "quillmere-recv");
    std::vector<pollfd> polls, wait;
    std::vector<bool> failed;  // sockets left alone after a failure, until the next resume
    std::uint64_t fds_seen = ~std::uint64_t(0);
    std::size_t turn = 0;
    std::shared_ptr<const ReceiveKeyList> keys;
    std::uint64_t keys_seen = ~std::uint64_t(0);
    auto last_data = std::chrono::steady_clock::time_point{};
    for (;;) {
        Batch* batch = nullptr;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (stopping_) return;
                if (pausing_) {
                    paused_ = true;
                    changed_.notify_all();
                    changed_.wait(lock, [&] { return !pausing_ || stopping_; });
                    paused_ = false;
                    continue;
                }
                if ((batch = take_free()) != nullptr) break;
                changed_.wait(lock);
            }
            if (fds_version_ != fds_seen) {
                fds_seen = fds_version_;
                polls.clear();
                for (int fd : fds_) polls.push_back(pollfd{fd, POLLIN, 0});
                failed.assign(polls.size(), false);
                turn = 0;
            }
        }
        // One receive from each socket in turn, until one hands over datagrams.
        int n = 0;
        for (std::size_t tried = 0; tried < polls.size() && n <= 0;) {
            const std::size_t at = turn % polls.size();
            turn = at + 1;
            if (failed[at]) {
                ++tried;
                continue;
            }
            n = batch->received.receive(polls[at].fd);
            if (n > 0) {
                opening_.store(true, std::memory_order_relaxed);
                break;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                const std::error_code e(errno, std::generic_category());
                if (errno == EINTR || sys::is_icmp_report(e)) continue;
                failed[at] = true;
                std::lock_guard guard(mutex_);
                failure_ = e.value();
            }
            ++tried;
        }
        if (n > 0) {
            last_data = std::chrono::steady_clock::now();
            if (keys_version_.load(std::memory_order_acquire) != keys_seen) {
                std::lock_guard guard(keys_mutex_);
                keys_seen = keys_version_.load(std::memory_order_acquire);
                keys = keys_;
            }
            batch->datagrams.clear();
            batch->received.cut(n, batch->datagrams);
            open(*batch, *keys);
            std::lock_guard guard(mutex_);
            ready_queue_.push_back(batch);
            opening_.store(false, std::memory_order_release);
            if (!signalled_) {
                signalled_ = true;
                ready_->wake();
            }
            continue;
        }
        {
            std::lock_guard guard(mutex_);
            free_.push_back(batch);
        }
        if (std::chrono::steady_clock::now() - last_data < keep_looking) continue;
        // Nothing waits: sleep until a socket turns readable or the node's thread calls.
        wait.clear();
        for (std::size_t i = 0; i < polls.size(); ++i)
            if (!failed[i]) wait.push_back(pollfd{polls[i].fd, POLLIN, 0});
        wait.push_back(pollfd{control_->reader(), POLLIN, 0});
        if (::poll(wait.data(), wait.size(), -1) > 0 && (wait.back().revents & POLLIN) != 0) control_->drain();
    }
}

}  // namespace quillmere_net::net
