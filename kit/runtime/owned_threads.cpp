#include "kit/runtime/owned_threads.h"

namespace qm::runtime {

OwnedThreads::OwnedThreads(Executor& executor) : shared_(std::make_shared<Shared>()) { shared_->executor = &executor; }

OwnedThreads::~OwnedThreads() { close(); }

void OwnedThreads::start(std::function<void()> work) {
    reap();
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->executor) return;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([work = std::move(work), ended] {
                            work();
                            ended->store(true, std::memory_order_release);
                        }),
                        ended});
}

bool OwnedThreads::post(std::function<void()> work) {
    std::lock_guard lock(shared_->mutex);
    // Posting under the lock: close() cannot return, and the executor go, while a post is on its way.
    if (!shared_->executor) return false;
    shared_->executor->post(std::move(work));
    return true;
}

void OwnedThreads::close() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->executor = nullptr;
        shared_->stop.store(true);
    }
    for (auto& worker : workers_) {
        if (!worker.thread.joinable()) continue;
        // Closed from one of its own threads (its owner let go there): that one ends by itself.
        if (worker.thread.get_id() == std::this_thread::get_id()) worker.thread.detach();
        else worker.thread.join();
    }
    workers_.clear();
}

std::size_t OwnedThreads::running() {
    reap();
    return workers_.size();
}

void OwnedThreads::reap() {
    std::erase_if(workers_, [](Worker& worker) {
        if (!worker.ended->load(std::memory_order_acquire)) return false;
        worker.thread.join();
        return true;
    });
}

}  // namespace qm::runtime
