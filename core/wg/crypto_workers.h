// A small pool of threads that share one batch of independent jobs with the thread that hands
// it over: `run(count, job)` calls job(0) .. job(count - 1), each exactly once, spread over the
// workers and the caller, and returns when all are done. The caller always takes part, so a
// batch finishes even when no worker is scheduled in time: it waits only for jobs a worker has
// already begun, never for a worker still on its way. A small batch is the caller's alone.
// One caller at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere_net::wg {

class CryptoWorkers {
public:
    // `threads` counts the caller: 1 (or 0) means no worker thread at all.
    explicit CryptoWorkers(unsigned threads);
    ~CryptoWorkers();
    CryptoWorkers(const CryptoWorkers&) = delete;
    CryptoWorkers& operator=(const CryptoWorkers&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }
    void run(std::size_t count, const std::function<void(std::size_t)>& job);

    // The machine's cores (at least 1).
    static unsigned machine_cores();

private:
    void work(std::size_t self);
    // Wakes the worker that went to sleep last (its caches are the warmest); false when none
    // sleeps. Called with mutex_ held; the caller notifies `*cv` after unlocking.
    bool take_sleeper(std::condition_variable*& cv);
    // Claims and runs jobs of batch `batch` until none is left; returns how many it ran.
    std::size_t drain(const std::function<void(std::size_t)>& job, std::size_t count, std::uint32_t batch);

    struct Sleeper {
        std::condition_variable wake;
        bool woken = false;  // guarded by mutex_
    };
    std::mutex mutex_;
    std::condition_variable finished_;
    std::unique_ptr<Sleeper[]> sleepers_;  // one a worker
    std::vector<std::size_t> idle_;        // workers asleep, the last to sleep on top; guarded by mutex_
    const std::function<void(std::size_t)>* job_ = nullptr;  // guarded by mutex_
    std::size_t count_ = 0;                                   // guarded by mutex_
    std::uint32_t batch_ = 0;                                 // guarded by mutex_
    bool stopping_ = false;                                   // guarded by mutex_
    std::size_t to_wake_ = 0;   // of this batch's wakes, those a woken worker still passes on; guarded by mutex_
    // The batch (high half) and its next unclaimed job (low half): a worker that arrives after
    // its batch ended finds another batch number and claims nothing, so nobody waits for it.
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<std::size_t> done_{0};  // jobs of the current batch finished
    std::vector<std::thread> workers_;
};

}  // namespace quillmere_net::wg
