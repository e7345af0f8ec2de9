// How the service loop treats turns that fail: the first failure of a run is told, a run that
// lasts 10 seconds ends the daemon (the service manager starts it again), and any successful
// turn starts the window afresh. Sans-I/O: the caller passes the monotonic time.
#pragma once

#include <chrono>
#include <optional>

namespace quillmered::service {

class FailureWindow {
public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds limit{10};

    enum class Step { tell, quiet, give_up };

    Step failed(Instant now) {
        if (!start_) {
            start_ = now;
            return now - *start_ >= limit ? Step::give_up : Step::tell;
        }
        return now - *start_ >= limit ? Step::give_up : Step::quiet;
    }
    void succeeded() { start_.reset(); }

private:
    std::optional<Instant> start_;
};

}  // namespace quillmered::service
