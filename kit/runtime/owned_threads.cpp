#include "kit/runtime/owned_threads.h"

namespace qm::runtime {

OwnedThreads::OwnedThreads(Executor& executor) : shared_(std::make_shared<Shared>(executor)) {}

OwnedThreads::~OwnedThreads() { close(); }

void OwnedThreads::start(std::function<void()> work) {
    reap();
    if (shared_->gate.closed()) return;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([work = std::move(work), ended] {
                            work();
                            ended->store(true, std::memory_order_release);
                        }),
                        ended});
}

bool OwnedThreads::post(std::function<void()> work) { return shared_->gate.post(std::move(work)); }

void OwnedThreads::close() {
    shared_->gate.close();
    shared_->stop.store(true);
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
