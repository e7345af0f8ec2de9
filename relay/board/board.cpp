#include "relay/board/board.h"

#include <algorithm>
#include <limits>

#include "platform/crypto/crypto.h"

namespace qm::relay::board {

namespace {

constexpr std::int64_t expiry_period = 60;
constexpr std::int64_t total_period = 5;
constexpr std::int64_t probe_period = 1;
// The most waiting writes that go into one transaction, and reads into one round.
constexpr std::size_t batch_limit = 64;
constexpr std::size_t read_batch_limit = 32;
// Reads that come while readers run polls wait to go together in their next round, until
// this many wait for each of them; past it, another reader starts.
constexpr std::size_t reads_per_reader = 8;
// What a client is told to wait after a refusal that passes (seconds).
constexpr unsigned unavailable_wait = 2;
constexpr unsigned busy_wait = 1;

BoardAnswer refusal(BoardAnswer::Kind kind, unsigned status, std::string text, unsigned retry_after = 0) {
    return {kind, status, std::move(text), retry_after};
}

BoardAnswer unavailable() {
    return refusal(BoardAnswer::Kind::unavailable, 503, "The note board is not available.", unavailable_wait);
}

BoardAnswer used_challenge() {
    return refusal(BoardAnswer::Kind::unauthorized, 401, "The challenge is unknown, used or expired.");
}

BoardAnswer store_failure(const StoreError& error) {
    if (error.fault == StoreError::Fault::full)
        return refusal(BoardAnswer::Kind::full, 507, "The note board is full.");
    return unavailable();
}

std::string random_text(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    crypto::random_bytes(raw);
    return crypto::base64url_encode(raw);
}

// A poll: only reads of named notes (whose answer is a note each at most), quickly run.
bool polls(const BoardRequest& request) {
    for (const auto& zone : request.zones)
        for (const auto& op : zone.ops)
            if (op.kind != Operation::Kind::read) return false;
    return true;
}

bool writes(const BoardRequest& request) {
    for (const auto& zone : request.zones)
        for (const auto& op : zone.ops)
            if (op.writes() || op.kind == Operation::Kind::remove) return true;
    return false;
}

// The most a request adds to the board: the notes it writes.
std::int64_t written_bytes(const BoardRequest& request) {
    std::int64_t bytes = 0;
    for (const auto& zone : request.zones)
        for (const auto& op : zone.ops)
            if (op.writes())
                for (const auto& [name, note] : op.notes) bytes += static_cast<std::int64_t>(note.size());
    return bytes;
}

}  // namespace

Board::Board(BoardSettings settings)
    : settings_(std::move(settings)), origin_(random_text(12)), outage_(settings_.log) {
    if (settings_.readers == 0) settings_.readers = 4;
    if (settings_.writers == 0) settings_.writers = is_postgres(settings_.database) ? 4 : 1;
}

Board::~Board() {
    {
        std::lock_guard lock(jobs_mutex_);
        stopping_ = true;
    }
    reads_ready_.notify_all();
    writes_ready_.notify_all();
    for (auto& thread : threads_) thread.join();
    listener_.reset();
}

std::string Board::open() {
    try {
        for (unsigned i = 0; i < settings_.writers; ++i) writers_.push_back(open_store(settings_.database, origin_));
        for (unsigned i = 0; i < settings_.readers; ++i) readers_.push_back(open_store(settings_.database, origin_));
        shared_challenges_ = writers_.front()->shares_challenges();
        gathering_ = readers_.front()->reads_together();
        if (shared_challenges_) key_ = writers_.front()->challenge_key();
        else crypto::random_bytes(key_);
        challenge_mac_ = crypto::HmacSha256Key(crypto::ByteView(key_.data(), key_.size()));
        ticket_key_ = ticket_key(key_);
        // A store this relay alone writes: every change passes its writers.
        if (!shared_challenges_) cache_ = std::make_unique<ReadCache>();
        total_ = static_cast<std::int64_t>(readers_.front()->total_bytes());
    } catch (const StoreError& error) {
        readers_.clear();
        writers_.clear();
        return error.what();
    }
    listener_ = listen_for_changes(settings_.database, origin_, [this](const ZoneId& zone) { changed(zone); },
                                   settings_.log);
    for (auto& store : writers_) threads_.emplace_back([this, &store = *store] { write_loop(store); });
    for (auto& store : readers_) threads_.emplace_back([this, &store = *store] { read_loop(store); });
    return {};
}

std::int64_t Board::now() const {
    if (settings_.now) return settings_.now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

BoardAnswer Board::challenge() {
    return BoardAnswer{BoardAnswer::Kind::ok, 200, issue_challenge(challenge_mac_, now() + challenge_lifetime.count()), 0};
}

std::optional<BoardAnswer> Board::check(const BoardRequest& request, std::int64_t& expires) {
    const auto valid = check_challenge(challenge_mac_, request.challenge, now(), challenge_lifetime.count());
    if (!valid) return used_challenge();
    // Tickets first: a request with one that fails costs no signature's check.
    const auto at = now();
    for (const auto& zone : request.zones) {
        if (zone.ticket.empty()) continue;
        tickets_checked_.fetch_add(1, std::memory_order_relaxed);
        const auto ticket = check_ticket(ticket_key_, zone.zone, zone.ticket, at);
        if (ticket == TicketCheck::expired)
            return refusal(BoardAnswer::Kind::unauthorized, 401, "The zone's ticket has expired.");
        if (ticket != TicketCheck::valid)
            return refusal(BoardAnswer::Kind::unauthorized, 401, "The ticket does not open the zone.");
    }
    for (const auto& zone : request.zones) {
        if (!zone.ticket.empty()) continue;
        proofs_checked_.fetch_add(1, std::memory_order_relaxed);
        if (!proof_holds(zone, request.challenge))
            return refusal(BoardAnswer::Kind::unauthorized, 401, "The proof does not open the zone.");
    }
    expires = *valid;
    return std::nullopt;
}

bool Board::take_here(const std::string& challenge, std::int64_t expires) {
    // Challenges that expire within the same half minute share a set, dropped once they all
    // have: the ledger holds what a minute of requests used.
    constexpr std::int64_t span = 30;
    const auto at = now();
    std::lock_guard lock(used_mutex_);
    while (!used_.empty() && (used_.begin()->first + 1) * span <= at) used_.erase(used_.begin());
    return used_[expires / span].insert(challenge_fingerprint(challenge)).second;
}

void Board::request(std::string body, const Asker& asker, std::function<void(BoardAnswer)> done) {
    Refusal unreadable;
    auto parsed = parse_board_request(body, unreadable);
    if (!parsed)
        return done(refusal(BoardAnswer::Kind::bad_request, refusal_status(unreadable.kind), refusal_text(unreadable)));
    std::int64_t expires = 0;
    if (auto refused = check(*parsed, expires)) return done(std::move(*refused));
    if (!shared_challenges_ && !take_here(parsed->challenge, expires)) return done(used_challenge());
    const bool write = writes(*parsed);
    Job job{std::move(*parsed), asker, std::move(done), {}, expires, !shared_challenges_, {}};
    // Each zone proved here may come with a ticket from now on.
    const auto until = now() + ticket_lifetime.count();
    for (const auto& zone : job.request.zones)
        if (zone.ticket.empty()) job.tickets.emplace_back(zone.zone, issue_ticket(ticket_key_, zone.zone, until));
    if (!write && answer_from_cache(job)) return;
    post(write ? writes_ : reads_, std::move(job));
}

bool Board::answer_from_cache(Job& job) {
    if (!cache_) return false;
    const auto oldest = now() - settings_.note_lifetime.count();
    ApplyOutcome outcome;
    std::size_t size = 0;
    for (const auto& zone : job.request.zones) {
        auto& results = outcome.results.emplace_back();
        for (const auto& op : zone.ops) {
            if (op.kind != Operation::Kind::read) return false;
            auto& notes = results.emplace_back().notes.emplace();
            for (const auto& name : op.names) {
                std::optional<Bytes> note;
                if (!cache_->find(zone.zone, name, oldest, note)) return false;
                if (note && notes.emplace(name, std::move(*note)).second) size += answer_cost(name.size(), notes[name].size());
            }
        }
    }
    // As the store answers it: past the answer's limit, the request is refused whole.
    if (size > settings_.quotas.answer_bytes) outcome = ApplyOutcome{ApplyOutcome::Kind::too_large, {}, {}, 0};
    answer(job, outcome_answer(outcome, job));
    return true;
}

void Board::subscribe(std::string body, const Asker& asker, Subscribed done) {
    std::string error;
    auto parsed = parse_watch_request(body, error);
    if (!parsed) return done(std::nullopt, error);
    std::int64_t expires = 0;
    if (auto refused = check(*parsed, expires)) return done(std::nullopt, refused->body);
    if (!shared_challenges_) {
        if (!take_here(parsed->challenge, expires)) return done(std::nullopt, used_challenge().body);
        std::vector<ZoneId> zones;
        for (const auto& zone : parsed->zones) zones.push_back(zone.zone);
        return done(std::move(zones), {});
    }
    // The shared ledger is in the database: a reader marks it.
    post(reads_, Job{std::move(*parsed), asker, {}, std::move(done), expires, false, {}});
}

bool Board::post(Lane& lane, Job job) {
    bool queued = false;
    bool wake = false;
    {
        std::lock_guard lock(jobs_mutex_);
        if (!stopping_ && reads_.size() + writes_.size() < settings_.max_waiting) {
            const auto key = job.asker.address;
            lane.push(key, std::move(job));
            queued = true;
            if (&lane == &reads_ && gathering_) {
                // How often reads come, on average over the last dozen or so.
                const auto at = std::chrono::steady_clock::now();
                const auto gap = std::min<std::chrono::steady_clock::duration>(at - last_read_at_, std::chrono::seconds(1));
                last_read_at_ = at;
                read_gap_ += (gap - read_gap_) / 16;
            }
            // Where polls are read together: while readers run polls (briefly), the reads that
            // come meanwhile wait to go together in their next round, unless they are many; a
            // reader busy with anything longer holds nothing back.
            wake = &lane == &writes_ || !gathering_ || polling_ == 0 || reads_.size() >= reads_per_reader * polling_;
        }
    }
    // Woken once the lock is free, a worker does not wait for it again at once.
    if (queued) {
        if (wake) (&lane == &writes_ ? writes_ready_ : reads_ready_).notify_one();
        return true;
    }
    answer(job, refusal(BoardAnswer::Kind::unavailable, 503, "The note board is busy.", busy_wait));
    return false;
}

void Board::read_loop(NoteStore& store) {
    for (bool polling = false;;) {
        std::vector<Job> jobs;
        {
            std::unique_lock lock(jobs_mutex_);
            if (polling) --polling_;
            reads_ready_.wait_for(lock, std::chrono::seconds(probe_period), [this] { return stopping_ || !reads_.empty(); });
            if (stopping_) return;
            jobs = reads_.pop_many(gathering_ ? read_batch_limit : 1);
            polling = gathering_ && !jobs.empty() &&
                      std::all_of(jobs.begin(), jobs.end(), [](const Job& job) { return polls(job.request); });
            if (polling) {
                ++polling_;
                // Polls that come within a moment go in the same round (those taken run even
                // when the board stops meanwhile).
                const auto room = read_batch_limit - jobs.size();
                // Unless the last round was one poll alone (a client that waits for each
                // answer is not held for company that does not come).
                // It waits about as long as a few polls take to come, so that when they come
                // quickly (clients that each ask again as soon as they are answered) a round
                // does not wait past them.
                const auto wait = std::min<std::chrono::steady_clock::duration>(settings_.poll_gathering, 4 * read_gap_);
                if (room > 0 && last_round_ > 1)
                    reads_ready_.wait_for(lock, wait, [&] { return stopping_ || reads_.size() >= room; });
                for (auto& job : reads_.pop_many(stopping_ ? 0 : room)) {
                    // A longer read among them: the reader is no longer quickly done.
                    if (polling && !polls(job.request)) {
                        polling = false;
                        --polling_;
                    }
                    jobs.push_back(std::move(job));
                }
            }
            if (polling) last_round_ = jobs.size();
            // More than one round's worth: another reader takes the rest.
            if (!reads_.empty()) reads_ready_.notify_one();
        }
        upkeep(store, false);
        // The polls together, then the rest one by one.
        std::vector<Job> rest;
        for (auto it = jobs.begin(); it != jobs.end();)
            if (polls(it->request)) ++it;
            else rest.push_back(std::move(*it)), it = jobs.erase(it);
        if (jobs.size() == 1) run_read(store, jobs.front());
        else if (!jobs.empty()) run_reads(store, jobs);
        for (auto& job : rest) run_read(store, job);
    }
}

void Board::write_loop(NoteStore& store) {
    for (;;) {
        std::vector<Job> jobs;
        {
            std::unique_lock lock(jobs_mutex_);
            writes_ready_.wait_for(lock, std::chrono::seconds(expiry_period),
                                   [this] { return stopping_ || !writes_.empty(); });
            if (stopping_) return;
            jobs = writes_.pop_many(batch_limit);
        }
        upkeep(store, true);
        if (!jobs.empty()) run_writes(store, jobs);
    }
}

void Board::upkeep(NoteStore& store, bool writer) {
    const auto at = now();
    bool expire = false, count = false, probe = false;
    {
        std::lock_guard lock(jobs_mutex_);
        if (writer && at >= next_expiry_) {
            next_expiry_ = at + expiry_period;
            expire = true;
        }
        if (!writer && at >= next_total_) {
            next_total_ = at + total_period;
            count = true;
        }
        if (!writer && !reachable_ && at >= next_probe_) {
            next_probe_ = at + probe_period;
            probe = true;
        }
    }
    const auto began = std::chrono::steady_clock::now();
    try {
        if (expire) store.expire(at, at - settings_.note_lifetime.count());
        if (count) {
            // A batch settled while the count runs may or may not be in it: what it added stays
            // counted besides, what it freed does not, so the board errs on the full side until
            // the next count. So does a batch still under way when the count ends, which
            // settle_room() tells by the counts ended since it took its room.
            std::int64_t counted;
            std::uint64_t begun;
            {
                std::lock_guard lock(room_mutex_);
                counted = grown_;
                counting_ = true;
                freed_ = 0;
                begun = ++counts_begun_;
            }
            const auto total = static_cast<std::int64_t>(store.total_bytes());
            std::lock_guard lock(room_mutex_);
            // A count begun since (this one was slow) started afresh and sets the total itself.
            if (begun == counts_begun_) {
                total_ = total;
                grown_ -= counted + freed_;
                counting_ = false;
                ++counts_;
            }
        }
        if (probe && !count) store.probe();
        if (probe || count) answered(began);
    } catch (const StoreError& error) {
        failed(error);
        if (error.lost()) reachable_ = false;
    }
}

void Board::run_reads(NoteStore& store, std::vector<Job>& jobs) {
    std::vector<Take> takes;
    takes.reserve(jobs.size());
    std::vector<ReadJob> batch;
    std::vector<Job*> reading;
    for (auto& job : jobs) {
        // A watch's subscription only marks its challenge.
        if (job.subscribed) {
            run_read(store, job);
            continue;
        }
        takes.push_back({job.request.challenge, job.expires});
        batch.push_back({&job.request, job.taken ? nullptr : &takes.back()});
        reading.push_back(&job);
    }
    const auto began = std::chrono::steady_clock::now();
    auto results = store.read_together(batch, now() - settings_.note_lifetime.count(), settings_.quotas, cache_.get());
    for (std::size_t i = 0; i < reading.size(); ++i) {
        auto& result = results[i];
        if (result.outcome) {
            answered(began);
            answer(*reading[i], outcome_answer(*result.outcome, *reading[i]));
        } else if (result.error->lost()) {
            // The connection was opened again: once more on it, alone.
            run_read(store, *reading[i], 1);
        } else {
            failed(*result.error);
            answer(*reading[i], store_failure(*result.error));
        }
    }
}

void Board::run_read(NoteStore& store, Job& job, int attempt) {
    for (;; ++attempt) {
        const auto began = std::chrono::steady_clock::now();
        try {
            if (job.subscribed) {
                // A watch's subscription only marks its challenge.
                const std::pair<std::string, std::int64_t> challenge{job.request.challenge, job.expires};
                const bool fresh = store.take_challenges({&challenge, 1}).front();
                answered(began);
                if (!fresh) return answer(job, used_challenge());
                std::vector<ZoneId> zones;
                for (const auto& zone : job.request.zones) zones.push_back(zone.zone);
                return job.subscribed(std::move(zones), {});
            }
            const Take take{job.request.challenge, job.expires};
            auto outcome = store.read(job.request, now() - settings_.note_lifetime.count(), settings_.quotas,
                                      job.taken ? nullptr : &take, cache_.get());
            answered(began);
            return answer(job, outcome_answer(outcome, job));
        } catch (const StoreError& error) {
            // A connection that was lost is opened again: once more on it.
            if (error.lost() && attempt == 0) continue;
            failed(error);
            if (error.lost()) reachable_ = false;
            return answer(job, store_failure(error));
        }
    }
}

void Board::run_writes(NoteStore& store, std::vector<Job>& jobs) {
    std::vector<ApplyOutcome> outcomes;
    std::vector<Take> takes;
    takes.reserve(jobs.size());
    std::vector<WriteJob> batch;
    for (const auto& job : jobs) {
        takes.push_back({job.request.challenge, job.expires});
        batch.push_back({&job.request, job.asker, job.taken ? nullptr : &takes.back()});
    }
    std::int64_t most = 0;
    for (const auto& job : jobs) most += written_bytes(job.request);
    // Once the batch has run, committed or not (a commit that failed may have been kept), what
    // was read of the zones it writes is forgotten, before anyone hears of its changes.
    const auto forget = [&] {
        if (!cache_) return;
        for (const auto& job : jobs)
            for (const auto& zone : job.request.zones)
                if (std::any_of(zone.ops.begin(), zone.ops.end(),
                                [](const Operation& op) { return op.writes() || op.kind == Operation::Kind::remove; }))
                    cache_->changed(zone.zone);
    };
    Room room{};
    for (int attempt = 0;; ++attempt) {
        room = take_room(most);
        const auto began = std::chrono::steady_clock::now();
        try {
            const auto at = now();
            outcomes = store.write(batch, at, at - settings_.note_lifetime.count(), settings_.quotas, room.room);
            answered(began);
            break;
        } catch (const StoreError& error) {
            // What was not committed grew nothing; what may have been (its commit's answer was
            // lost and the database could not say) keeps the room it held until the next count.
            settle_room(room, error.lost() && error.committing ? room.held : 0);
            // Nothing was committed: once more on a new connection.
            if (error.lost() && !error.committing && attempt == 0) continue;
            forget();
            // A statement the database refused undid the whole batch, so nothing was kept:
            // each request runs again alone, and only the one it was is refused.
            if (!error.lost() && error.fault != StoreError::Fault::full && jobs.size() > 1) {
                for (auto& job : jobs) {
                    std::vector<Job> alone;
                    alone.push_back(std::move(job));
                    run_writes(store, alone);
                }
                return;
            }
            failed(error);
            if (error.lost()) reachable_ = false;
            for (auto& job : jobs) answer(job, store_failure(error));
            return;
        }
    }
    forget();
    std::int64_t grew = 0;
    for (const auto& outcome : outcomes)
        if (outcome.kind == ApplyOutcome::Kind::done) grew += outcome.grew;
    settle_room(room, grew);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (outcomes[i].kind == ApplyOutcome::Kind::done)
            for (const auto& zone : outcomes[i].changed) changed(zone);
        answer(jobs[i], outcome_answer(outcomes[i], jobs[i]));
    }
}

Board::Room Board::take_room(std::int64_t most) {
    if (!settings_.board_bytes) return {std::numeric_limits<std::int64_t>::max(), 0, 0};
    std::lock_guard lock(room_mutex_);
    const auto left = static_cast<std::int64_t>(settings_.board_bytes) - total_ - grown_ - held_;
    // The batch holds what it writes, or what is left when that is less.
    const Room room{left, std::clamp<std::int64_t>(left, 0, most), counts_};
    held_ += room.held;
    return room;
}

void Board::settle_room(const Room& room, std::int64_t grew) {
    if (!settings_.board_bytes) return;
    std::lock_guard lock(room_mutex_);
    held_ -= room.held;
    // A count that ended while the batch was under way may have been taken after its commit:
    // what it freed may be in that total already.
    if (grew < 0 && room.counts != counts_) return;
    grown_ += grew;
    if (counting_ && grew < 0) freed_ += grew;
}

BoardAnswer Board::outcome_answer(ApplyOutcome& outcome, const Job& job) {
    switch (outcome.kind) {
        case ApplyOutcome::Kind::zone_full:
            return refusal(BoardAnswer::Kind::full, 507, "The zone is full.");
        case ApplyOutcome::Kind::address_full:
            return refusal(BoardAnswer::Kind::full, 507, "This address holds too many notes.");
        case ApplyOutcome::Kind::board_full:
            return refusal(BoardAnswer::Kind::full, 507, "The note board is full.");
        case ApplyOutcome::Kind::too_large:
            return refusal(BoardAnswer::Kind::bad_request, 413, "The answer would be too large.");
        case ApplyOutcome::Kind::used_challenge:
            return used_challenge();
        case ApplyOutcome::Kind::done:
            break;
    }
    return BoardAnswer{BoardAnswer::Kind::ok, 200, results_json(outcome.results, job.tickets, ticket_lifetime.count()), 0};
}

void Board::answer(Job& job, BoardAnswer answer) {
    if (job.done) return job.done(std::move(answer));
    if (job.subscribed) job.subscribed(std::nullopt, answer.body);
}

void Board::answered(std::chrono::steady_clock::time_point began) {
    outage_.answered(began);
    // The first answer after an outage: every connection may open again at once.
    if (reachable_.exchange(true)) return;
    for (auto& store : readers_) store->database_back();
    for (auto& store : writers_) store->database_back();
    if (listener_) listener_->database_back();
}

void Board::failed(const StoreError& error) {
    if (!settings_.log) return;
    const auto at = std::chrono::steady_clock::now();
    if (error.lost()) return outage_.failed(error.what(), at);
    {
        std::lock_guard lock(log_mutex_);
        if (error.what() == last_failure_ && at - last_failure_at_ < std::chrono::seconds(10)) return;
        last_failure_ = error.what();
        last_failure_at_ = at;
    }
    settings_.log(std::string("note board: ") + error.what());
}

std::uint64_t Board::watch(const std::vector<ZoneId>& zones, std::function<void(const ZoneId&)> changed) {
    std::lock_guard lock(watch_mutex_);
    const auto id = next_watch_++;
    watches_.emplace(id, std::pair{zones, std::make_shared<std::function<void(const ZoneId&)>>(std::move(changed))});
    for (const auto& zone : zones) by_zone_.emplace(zone, id);
    return id;
}

void Board::unwatch(std::uint64_t id) {
    std::lock_guard lock(watch_mutex_);
    const auto found = watches_.find(id);
    if (found == watches_.end()) return;
    for (const auto& zone : found->second.first) {
        for (auto [it, end] = by_zone_.equal_range(zone); it != end; ++it) {
            if (it->second == id) {
                by_zone_.erase(it);
                break;
            }
        }
    }
    watches_.erase(found);
}

void Board::changed(const ZoneId& zone) {
    std::vector<std::shared_ptr<std::function<void(const ZoneId&)>>> callbacks;
    {
        std::lock_guard lock(watch_mutex_);
        for (auto [it, end] = by_zone_.equal_range(zone); it != end; ++it)
            callbacks.push_back(watches_.at(it->second).second);
    }
    for (const auto& callback : callbacks) (*callback)(zone);
}

}  // namespace qm::relay::board
