// The relay's note board: takes requests and watches for zones of notes (board_protocol.h),
// checks their proofs, runs them on the note store and wakes the watchers of every zone that
// changed, here or, with a shared PostgreSQL database, on another relay. Notes not written for
// `note_lifetime` expire; outstanding challenges after `challenge_lifetime`.
//
// The database work runs on worker threads of the board's own (one per store connection), never
// on the caller's thread: every call returns at once and its `done` runs later on a worker.
// Watch callbacks run on a worker or the change listener's thread. All members are thread-safe;
// no lock is held while calling out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/board/board_protocol.h"
#include "relay/board/note_store.h"

namespace qm::relay::board {

struct BoardSettings {
    // An SQLite file's path, or a postgresql:// URL.
    std::string database;
    Quotas quotas;
    std::chrono::seconds note_lifetime = std::chrono::hours(24 * 30);
    // Database connections, each with a thread; 0: one for SQLite, four for PostgreSQL.
    unsigned workers = 0;
    // Requests waiting for a worker beyond this are answered 503.
    std::size_t max_waiting = 1000;
    // Operator log lines (never a zone, a name, a note or a challenge).
    std::function<void(const std::string&)> log;
    // Seconds since the Unix epoch; the system clock when unset.
    std::function<std::int64_t()> now;
};

struct BoardAnswer {
    enum class Kind { ok, bad_request, unauthorized, full, unavailable };
    Kind kind = Kind::ok;
    unsigned status = 200;
    std::string body;  // JSON when ok, else a sentence
};

class Board {
public:
    explicit Board(BoardSettings settings);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Opens the store connections and starts the workers: empty on success, else why not.
    std::string open();

    // A new challenge (text/plain), stored for `challenge_lifetime`.
    void challenge(std::function<void(BoardAnswer)> done);
    // One request body (board_protocol.h), answered with the results or a refusal.
    void request(std::string body, std::function<void(BoardAnswer)> done);
    // A watch's subscription: the zones it proved, or none with the refusal's text.
    void subscribe(std::string body, std::function<void(std::optional<std::vector<ZoneId>>, std::string)> done);

    // Calls `changed` (on any thread) whenever a note of one of `zones` changes, until unwatch.
    std::uint64_t watch(const std::vector<ZoneId>& zones, std::function<void(const ZoneId&)> changed);
    void unwatch(std::uint64_t id);

private:
    using Job = std::function<void(NoteStore&)>;
    bool post(Job job);
    void work(NoteStore& store);
    std::int64_t now() const;
    void changed(const ZoneId& zone);
    void failed(const StoreError& error);

    BoardSettings settings_;
    std::string origin_;
    std::vector<std::unique_ptr<NoteStore>> stores_;
    std::vector<std::thread> workers_;
    std::unique_ptr<ChangeListener> listener_;

    std::mutex jobs_mutex_;
    std::condition_variable jobs_ready_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::int64_t next_expiry_ = 0;

    std::mutex watch_mutex_;
    std::uint64_t next_watch_ = 1;
    std::map<std::uint64_t, std::pair<std::vector<ZoneId>, std::shared_ptr<std::function<void(const ZoneId&)>>>>
        watches_;
    std::multimap<ZoneId, std::uint64_t> by_zone_;

    std::mutex log_mutex_;
    std::string last_failure_;
    std::chrono::steady_clock::time_point last_failure_at_{};
};

}  // namespace qm::relay::board
