#include "kit/runtime/clocks.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace qm::runtime {
namespace {

std::atomic<Duration::rep> offsetNanos{0};

struct Listeners {
    std::mutex mutex;
    int nextId = 1;
    std::map<int, std::function<void()>> byId;
};

Listeners& listeners() {
    static Listeners instance;
    return instance;
}

}  // namespace

Duration ClockOffset::current() { return Duration(offsetNanos.load(std::memory_order_acquire)); }

void ClockOffset::advance(Duration by) {
    if (by <= Duration::zero()) return;
    offsetNanos.fetch_add(by.count(), std::memory_order_acq_rel);
    std::vector<std::function<void()>> toCall;
    {
        auto& all = listeners();
        std::lock_guard lock(all.mutex);
        for (const auto& [id, listener] : all.byId) toCall.push_back(listener);
    }
    for (const auto& listener : toCall) listener();
}

int ClockOffset::addListener(std::function<void()> listener) {
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    const int id = all.nextId++;
    all.byId.emplace(id, std::move(listener));
    return id;
}

void ClockOffset::removeListener(int id) {
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    all.byId.erase(id);
}

ContinuousTime continuousNow() { return ContinuousClock::now() + ClockOffset::current(); }

WallTime wallNow() {
    return WallClock::now() + std::chrono::duration_cast<WallClock::duration>(ClockOffset::current());
}

}  // namespace qm::runtime
