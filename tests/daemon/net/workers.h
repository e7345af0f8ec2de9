// Workers the test runs by hand, so that what a worker thread would do happens at a chosen step.
#pragma once

#include <functional>
#include <vector>

#include "daemon/net/one_message.h"

namespace quillmere_net::daemon::test {

struct HeldWorkers {
    std::vector<std::function<void()>> waiting;
    int started = 0;

    Spawn spawn() {
        return [this](std::function<void()> work) {
            ++started;
            waiting.push_back(std::move(work));
        };
    }
    void run_all() {
        auto now = std::move(waiting);
        waiting.clear();
        for (auto& w : now) w();
    }
};

}  // namespace quillmere_net::daemon::test
