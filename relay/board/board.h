// The relay's note board: takes requests and watches for zones of notes (board_protocol.h),
// checks their challenges and proofs, runs them on the note store and wakes the watchers of
// every zone that changed, here or, with a shared PostgreSQL database, on another relay. Notes
// not written for `note_lifetime` expire.
//
// Challenges are tokens the board signs (challenge_token.h): giving one touches no database.
// A zone is opened by its proof or by the ticket (zone_ticket.h) that an answer to a proved
// request gave for it, under the same key as the challenges.
// Each is used once: a request whose challenge and proofs hold has used it, whatever it is
// answered (refused for a full zone, say). The database work runs on worker threads of the
// board's own, never on the caller's thread: requests that only read go to readers (each its own
// connection, no write transaction), requests that write to writers, which run the waiting ones
// together in one transaction and one commit. Both take their work in turn from each client
// address. A connection that was lost is opened again; while the database cannot be reached,
// `reachable()` is false and a reader tries it again every second.
//
// challenge() and request() and subscribe() run their checks on the caller's thread and return
// at once; `done` runs then or later on a worker. Watch callbacks run on a worker or the change
// listener's thread. All members are thread-safe; no lock is held while calling out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "relay/board/board_protocol.h"
#include "relay/board/fair_queue.h"
#include "relay/board/note_store.h"
#include "relay/board/outage_log.h"
#include "relay/board/read_cache.h"
#include "relay/board/zone_ticket.h"

namespace qm::relay::board {

struct BoardSettings {
    // An SQLite file's path, or a postgresql:// URL.
    std::string database;
    Quotas quotas;
    // The most bytes of notes on the whole board (507 for whoever would write more); 0: no limit.
    std::uint64_t board_bytes = 0;
    std::chrono::seconds note_lifetime = std::chrono::hours(24 * 30);
    // Database connections, each with a thread; 0: four readers, and one writer for SQLite or
    // four for PostgreSQL.
    unsigned readers = 0, writers = 0;
    // Requests waiting for a worker beyond this are answered 503.
    std::size_t max_waiting = 1000;
    // Where polls are read together (PostgreSQL): the longest a reader that took polls waits for
    // more to join its round (fewer, larger rounds: fewer wake-ups and round trips a poll); it
    // waits about as long as four reads take to come, and not at all when the last round was a
    // poll alone, so that polls of one client at a time (which waits for each answer) are not
    // held.
    std::chrono::microseconds poll_gathering = std::chrono::milliseconds(2);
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
    // Seconds after which asking again may succeed (sent as Retry-After); 0: none.
    unsigned retry_after = 0;
};

class Board {
public:
    explicit Board(BoardSettings settings);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Opens the store connections and starts the workers: empty on success, else why not.
    std::string open();

    // A new challenge (text/plain), good once within `challenge_lifetime`.
    BoardAnswer challenge();
    // One request body (board_protocol.h) from `asker`, answered with the results or a refusal.
    void request(std::string body, const Asker& asker, std::function<void(BoardAnswer)> done);
    // A watch's subscription: the zones it proved, or none with the refusal's text.
    using Subscribed = std::function<void(std::optional<std::vector<ZoneId>>, std::string)>;
    void subscribe(std::string body, const Asker& asker, Subscribed done);

    // Calls `changed` (on any thread) whenever a note of one of `zones` changes, until unwatch.
    std::uint64_t watch(const std::vector<ZoneId>& zones, std::function<void(const ZoneId&)> changed);
    void unwatch(std::uint64_t id);

    // How many zone proofs (Ed25519 signatures) and tickets the board has checked.
    struct Checks {
        std::uint64_t proofs = 0, tickets = 0;
    };
    Checks checks() const {
        return {proofs_checked_.load(std::memory_order_relaxed), tickets_checked_.load(std::memory_order_relaxed)};
    }

    // Whether the database answered the last time it was asked.
    bool reachable() const { return reachable_.load(std::memory_order_relaxed); }

private:
    struct Job {
        BoardRequest request;
        Asker asker;
        std::function<void(BoardAnswer)> done;  // a request
        Subscribed subscribed;                  // a watch's subscription
        std::int64_t expires = 0;               // the challenge's
        bool taken = false;                     // the challenge is marked used (in the board's ledger)
        std::vector<std::pair<ZoneId, std::string>> tickets;  // for the zones the request proved
    };
    using Lane = FairQueue<Job>;

    std::int64_t now() const;
    // The challenge's expiry and the zones' tickets and proofs: a refusal, or nothing when they hold.
    std::optional<BoardAnswer> check(const BoardRequest& request, std::int64_t& expires);
    // Marks the challenge used in the board's own ledger (a store of one relay): false when it was.
    bool take_here(const std::string& challenge, std::int64_t expires);
    bool post(Lane& lane, Job job);
    void read_loop(NoteStore& store);
    void write_loop(NoteStore& store);
    // `attempt` 1: the job's first attempt lost its connection.
    void run_read(NoteStore& store, Job& job, int attempt = 0);
    // Several polls at once: together in one round where the store can.
    void run_reads(NoteStore& store, std::vector<Job>& jobs);
    // A request of named reads whose every name the cache knows, answered from it: false when
    // one is not known (the request goes to a reader).
    bool answer_from_cache(Job& job);
    void run_writes(NoteStore& store, std::vector<Job>& jobs);
    // Upkeep that is due: expiry (writers), the board's total and the probe (readers).
    void upkeep(NoteStore& store, bool writer);
    void answer(Job& job, BoardAnswer answer);
    BoardAnswer outcome_answer(ApplyOutcome& outcome, const Job& job);
    void changed(const ZoneId& zone);
    void failed(const StoreError& error);
    // The database answered work that began at `began`.
    void answered(std::chrono::steady_clock::time_point began);

    BoardSettings settings_;
    std::string origin_;
    ChallengeKey key_{};
    // The challenges' key made ready for its HMAC once.
    crypto::HmacSha256Key challenge_mac_;
    TicketKey ticket_key_{};
    std::atomic<std::uint64_t> proofs_checked_{0}, tickets_checked_{0};
    bool shared_challenges_ = false;
    std::vector<std::unique_ptr<NoteStore>> readers_, writers_;
    std::vector<std::thread> threads_;
    std::unique_ptr<ChangeListener> listener_;
    // What readers read of named notes, on a store this relay alone writes (read_cache.h).
    std::unique_ptr<ReadCache> cache_;
    std::atomic<bool> reachable_{true};

    std::mutex jobs_mutex_;
    std::condition_variable reads_ready_, writes_ready_;
    Lane reads_, writes_;
    // Polls are gathered for readers that read them together (set by open()), and the readers
    // running polls.
    bool gathering_ = false;
    std::size_t polling_ = 0;
    // The polls of the last round a reader ran: after a poll alone, the next is not held for
    // company.
    std::size_t last_round_ = 1;
    // When the last read came, and the time between reads on average.
    std::chrono::steady_clock::time_point last_read_at_{};
    std::chrono::steady_clock::duration read_gap_ = std::chrono::milliseconds(1);
    bool stopping_ = false;
    std::int64_t next_expiry_ = 0, next_total_ = 0, next_probe_ = 0;

    // The board's bytes as last counted, what this relay's writes added since, and the room the
    // writes under way hold (at most what they write), so that writers side by side do not each
    // take the same room. One lock: a write's room is taken and given back with what it grew.
    std::mutex room_mutex_;
    std::int64_t total_ = 0, grown_ = 0, held_ = 0;
    // While the board is counted: what the batches settled since it began freed (a count that
    // failed leaves counting_ set; the next one starts afresh). The counts begun, and those
    // that ended and set the total.
    bool counting_ = false;
    std::int64_t freed_ = 0;
    std::uint64_t counts_begun_ = 0, counts_ = 0;
    struct Room {
        std::int64_t room;  // the bytes the batch may add (the most there is: no limit)
        std::int64_t held;  // of them, what the batch holds until it is settled
        std::uint64_t counts;  // the counts that had ended when it was taken
    };
    // The room a batch that adds at most `most` bytes may take: what is left, less what other
    // writes hold. Settled with what the batch grew (0 when nothing was committed, what it held
    // when that is not known).
    Room take_room(std::int64_t most);
    void settle_room(const Room& room, std::int64_t grew);

    // Challenges used, when the board keeps them itself: fingerprints by the minute they expire.
    std::mutex used_mutex_;
    std::map<std::int64_t, std::unordered_set<std::uint64_t>> used_;

    std::mutex watch_mutex_;
    std::uint64_t next_watch_ = 1;
    std::map<std::uint64_t, std::pair<std::vector<ZoneId>, std::shared_ptr<std::function<void(const ZoneId&)>>>>
        watches_;
    std::multimap<ZoneId, std::uint64_t> by_zone_;

    // The database's losses, folded (outage_log.h); other failures at most once a text each 10 s.
    OutageLog outage_;
    std::mutex log_mutex_;
    std::string last_failure_;
    std::chrono::steady_clock::time_point last_failure_at_{};
};

}  // namespace qm::relay::board
