// What the board's log says while its database fails: the first failure at once, then, while
// failures go on, one line every `every` with how many came since the last line and the latest
// of them, and one line when the database answers again. A database that is down fails every
// request and every probe, in texts that change as the connection is tried again: without this,
// two or more lines a second. Only work that began after the latest failure tells that the
// database is back: a request already running on a backend while the server goes down may still
// finish, and the outage is not over then. Thread-safe; the caller gives the times.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qm::relay::board {

class OutageLog {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(const std::string&)>;

    explicit OutageLog(Sink sink, std::chrono::seconds every = std::chrono::seconds(60))
        : sink_(std::move(sink)), every_(every) {}

    // A failure (`what` names it, never a note, a name or a challenge).
    void failed(const std::string& what, Clock::time_point now) {
        std::string line;
        {
            std::lock_guard lock(mutex_);
            if (!failing_) {
                failing_ = true;
                open_ = true;
                last_line_ = now;
                latest_at_ = now;
                line = "note board: " + what;
            } else {
                ++since_line_;
                latest_ = what;
                latest_at_ = now;
                if (now - last_line_ < every_) return;
                line = "note board: still failing, " + std::to_string(since_line_) + " more time(s) in " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - last_line_).count()) +
                       " s; the latest: " + latest_;
                since_line_ = 0;
                last_line_ = now;
            }
        }
        if (sink_) sink_(line);
    }

    // The database answered work that began at `began`: after failures, one line says so, once
    // that work began after the latest of them. Cheap when nothing failed.
    void answered(Clock::time_point began) {
        if (!open_.load(std::memory_order_relaxed)) return;
        {
            std::lock_guard lock(mutex_);
            if (!failing_ || began < latest_at_) return;
            failing_ = false;
            open_ = false;
            since_line_ = 0;
        }
        if (sink_) sink_("note board: the database answers again");
    }

private:
    Sink sink_;
    std::chrono::seconds every_;
    std::mutex mutex_;
    std::atomic<bool> open_{false};
    bool failing_ = false;
    std::uint64_t since_line_ = 0;
    std::string latest_;
    Clock::time_point last_line_{};
    Clock::time_point latest_at_{};
};

}  // namespace qm::relay::board
