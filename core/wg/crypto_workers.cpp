#include "core/wg/crypto_workers.h"

#include <pthread.h>

#include <algorithm>

namespace quillmere_net::wg {

namespace {
// Jobs a thread claims at a time: a few packets, so claiming costs little beside the work.
constexpr std::size_t claim = 4;
// Below this many jobs, waking the workers costs more than they save: the caller does them.
constexpr std::size_t shared_from = 16;
}  // namespace

unsigned CryptoWorkers::machine_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

CryptoWorkers::CryptoWorkers(unsigned threads) {
    const unsigned extra = threads > 1 ? threads - 1 : 0;
    workers_.reserve(extra);
    try {
        for (unsigned i = 0; i < extra; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer workers than asked for: the caller still does all that is left.
    }
}

CryptoWorkers::~CryptoWorkers() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (auto& t : workers_) t.join();
}

void CryptoWorkers::drain(const std::function<void(std::size_t)>& job, std::size_t count) {
    for (;;) {
        const std::size_t first = next_.fetch_add(claim, std::memory_order_relaxed);
        if (first >= count) return;
        const std::size_t end = std::min(count, first + claim);
        for (std::size_t i = first; i < end; ++i) job(i);
    }
}

void CryptoWorkers::run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    if (workers_.empty() || count < shared_from) {
        for (std::size_t i = 0; i < count; ++i) job(i);
        return;
    }
    {
        std::lock_guard guard(mutex_);
        job_ = &job;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        open_ = true;
        ++batch_;
    }
    start_.notify_all();
    drain(job, count);
    std::unique_lock lock(mutex_);
    // No worker joins from here on; those inside finish the jobs they claimed.
    open_ = false;
    finished_.wait(lock, [&] { return active_ == 0; });
    job_ = nullptr;
}

void CryptoWorkers::work() {
    pthread_setname_np(pthread_self(), "quillmere-seal");
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return stopping_ || (open_ && batch_ != seen); });
        if (stopping_) return;
        seen = batch_;
        const auto* job = job_;
        const std::size_t count = count_;
        ++active_;
        lock.unlock();
        drain(*job, count);
        lock.lock();
        if (--active_ == 0) finished_.notify_one();
    }
}

}  // namespace quillmere_net::wg
