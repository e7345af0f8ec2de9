#include "core/wg/crypto_workers.h"

#include <pthread.h>

#include <algorithm>

namespace quillmere_net::wg {

namespace {
// Jobs a thread claims at a time: a few packets, so claiming costs little beside the work.
constexpr std::size_t claim = 4;
// Below this many jobs, waking the workers costs more than they save: the caller does them.
constexpr std::size_t shared_from = 16;
// Jobs (a packet's sealing or opening each) that make waking one more worker worth its cost.
constexpr std::size_t jobs_per_wake = 32;
// The claim counter holds a job index in 32 bits.
constexpr std::size_t max_batch = std::size_t(1) << 30;
}  // namespace

unsigned CryptoWorkers::machine_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

CryptoWorkers::CryptoWorkers(unsigned threads) {
    const unsigned extra = threads > 1 ? threads - 1 : 0;
    sleepers_ = std::make_unique<Sleeper[]>(extra);
    idle_.reserve(extra);
    workers_.reserve(extra);
    try {
        for (unsigned i = 0; i < extra; ++i) workers_.emplace_back([this, i] { work(i); });
    } catch (const std::system_error&) {
        // Fewer workers than asked for: the caller still does all that is left.
    }
}

CryptoWorkers::~CryptoWorkers() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    for (std::size_t i = 0; i < workers_.size(); ++i) sleepers_[i].wake.notify_one();
    for (auto& t : workers_) t.join();
}

bool CryptoWorkers::take_sleeper(std::condition_variable*& cv) {
    if (idle_.empty()) return false;
    Sleeper& s = sleepers_[idle_.back()];
    idle_.pop_back();
    s.woken = true;
    cv = &s.wake;
    return true;
}

std::size_t CryptoWorkers::drain(const std::function<void(std::size_t)>& job, std::size_t count,
                                 std::uint32_t batch) {
    std::size_t ran = 0;
    std::uint64_t v = claim_.load(std::memory_order_relaxed);
    for (;;) {
        if (std::uint32_t(v >> 32) != batch) return ran;
        const std::size_t first = std::size_t(std::uint32_t(v));
        if (first >= count) return ran;
        if (!claim_.compare_exchange_weak(v, v + claim, std::memory_order_acq_rel, std::memory_order_relaxed))
            continue;
        const std::size_t end = std::min(count, first + claim);
        for (std::size_t i = first; i < end; ++i) job(i);
        ran += end - first;
        v = claim_.load(std::memory_order_relaxed);
    }
}

void CryptoWorkers::run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    if (workers_.empty() || count < shared_from || count > max_batch) {
        for (std::size_t i = 0; i < count; ++i) job(i);
        return;
    }
    // Waking a worker costs a system call and a trip through the scheduler: one worker for
    // every so many jobs beside the caller's share. The caller wakes only the first; each worker
    // woken wakes the next, so the engine's thread pays for one wake, not for all of them.
    const std::size_t wake = std::min(workers_.size(), std::max<std::size_t>(1, count / jobs_per_wake));
    std::uint32_t batch = 0;
    std::condition_variable* first = nullptr;
    {
        std::lock_guard guard(mutex_);
        job_ = &job;
        count_ = count;
        to_wake_ = wake - 1;
        batch = ++batch_;
        done_.store(0, std::memory_order_relaxed);
        claim_.store(std::uint64_t(batch) << 32, std::memory_order_release);
        if (!take_sleeper(first)) first = nullptr;
    }
    if (first != nullptr) first->notify_one();
    const std::size_t mine = drain(job, count, batch);
    if (done_.fetch_add(mine, std::memory_order_acq_rel) + mine == count) return;
    // What is left is being done by workers that claimed it; a short spin first, since a job
    // takes microseconds.
    for (int i = 0; i < 64; ++i) {
        if (done_.load(std::memory_order_acquire) == count) return;
        std::this_thread::yield();
    }
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_.load(std::memory_order_acquire) == count; });
}

void CryptoWorkers::work(std::size_t self) {
    pthread_setname_np(pthread_self(), "quillmere-seal");
    Sleeper& me = sleepers_[self];
    std::unique_lock lock(mutex_);
    for (;;) {
        // Workers are woken last asleep first: a batch that needs few of them keeps finding the
        // same ones, warm, instead of going round all of them.
        idle_.push_back(self);
        me.wake.wait(lock, [&] { return stopping_ || me.woken; });
        me.woken = false;
        if (stopping_) return;
        const std::uint32_t seen = batch_;
        const auto* job = job_;
        const std::size_t count = count_;
        // Passes the wake on while the batch asks for more workers and has jobs unclaimed.
        std::condition_variable* next = nullptr;
        if (to_wake_ > 0) {
            --to_wake_;
            const std::uint64_t v = claim_.load(std::memory_order_relaxed);
            if (std::uint32_t(v >> 32) == seen && std::size_t(std::uint32_t(v)) < count && !take_sleeper(next))
                next = nullptr;
        }
        lock.unlock();
        if (next != nullptr) next->notify_one();
        // The job is only called for a claim won in this batch, which cannot have ended yet.
        const std::size_t ran = drain(*job, count, seen);
        const bool last = ran > 0 && done_.fetch_add(ran, std::memory_order_acq_rel) + ran == count;
        lock.lock();
        if (last) finished_.notify_one();
    }
}

}  // namespace quillmere_net::wg
