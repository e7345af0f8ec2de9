#include "relay/board/board.h"

#include "platform/crypto/crypto.h"

namespace qm::relay::board {

namespace {

constexpr std::int64_t expiry_period = 60;

BoardAnswer refusal(BoardAnswer::Kind kind, unsigned status, std::string text) {
    return {kind, status, std::move(text)};
}

BoardAnswer unavailable() {
    return refusal(BoardAnswer::Kind::unavailable, 503, "The note board is not available.");
}

std::string random_text(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    crypto::random_bytes(raw);
    return crypto::base64url_encode(raw);
}

}  // namespace

Board::Board(BoardSettings settings) : settings_(std::move(settings)), origin_(random_text(12)) {
    if (settings_.workers == 0) settings_.workers = is_postgres(settings_.database) ? 4 : 1;
}

Board::~Board() {
    {
        std::lock_guard lock(jobs_mutex_);
        stopping_ = true;
    }
    jobs_ready_.notify_all();
    for (auto& worker : workers_) worker.join();
    listener_.reset();
}

std::string Board::open() {
    try {
        for (unsigned i = 0; i < settings_.workers; ++i) stores_.push_back(open_store(settings_.database, origin_));
    } catch (const StoreError& error) {
        stores_.clear();
        return error.what();
    }
    listener_ = listen_for_changes(settings_.database, origin_, [this](const ZoneId& zone) { changed(zone); },
                                   settings_.log);
    for (auto& store : stores_) workers_.emplace_back([this, &store = *store] { work(store); });
    return {};
}

std::int64_t Board::now() const {
    if (settings_.now) return settings_.now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Board::post(Job job) {
    {
        std::lock_guard lock(jobs_mutex_);
        if (stopping_ || jobs_.size() >= settings_.max_waiting) return false;
        jobs_.push_back(std::move(job));
    }
    jobs_ready_.notify_one();
    return true;
}

void Board::work(NoteStore& store) {
    for (;;) {
        Job job;
        bool expire = false;
        {
            std::unique_lock lock(jobs_mutex_);
            jobs_ready_.wait_for(lock, std::chrono::seconds(expiry_period), [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            // One worker at a time takes the periodic expiry, when it is due.
            const auto at = now();
            if (at >= next_expiry_) {
                next_expiry_ = at + expiry_period;
                expire = true;
            }
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        try {
            if (expire) store.expire(now(), now() - settings_.note_lifetime.count());
        } catch (const StoreError& error) {
            failed(error);
        }
        if (job) job(store);
    }
}

void Board::failed(const StoreError& error) {
    if (!settings_.log) return;
    const auto at = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(log_mutex_);
        if (error.what() == last_failure_ && at - last_failure_at_ < std::chrono::seconds(10)) return;
        last_failure_ = error.what();
        last_failure_at_ = at;
    }
    settings_.log(std::string("note board: ") + error.what());
}

void Board::challenge(std::function<void(BoardAnswer)> done) {
    auto shared = std::make_shared<std::function<void(BoardAnswer)>>(std::move(done));
    const bool queued = post([this, shared](NoteStore& store) {
        const auto text = random_text(32);
        try {
            store.add_challenge(text, now() + challenge_lifetime.count());
        } catch (const StoreError& error) {
            failed(error);
            return (*shared)(unavailable());
        }
        (*shared)(BoardAnswer{BoardAnswer::Kind::ok, 200, text});
    });
    if (!queued) (*shared)(unavailable());
}

void Board::request(std::string body, std::function<void(BoardAnswer)> done) {
    auto shared = std::make_shared<std::function<void(BoardAnswer)>>(std::move(done));
    const bool queued = post([this, shared, body = std::move(body)](NoteStore& store) {
        std::string error;
        const auto parsed = parse_board_request(body, error);
        if (!parsed) {
            const unsigned status = error == "The request is too large." ? 413 : 400;
            return (*shared)(refusal(BoardAnswer::Kind::bad_request, status, error));
        }
        if (!proofs_hold(*parsed))
            return (*shared)(refusal(BoardAnswer::Kind::unauthorized, 401, "The proof does not open the zone."));
        ApplyOutcome outcome;
        try {
            const auto at = now();
            outcome = store.apply(*parsed, at, at - settings_.note_lifetime.count(), settings_.quotas);
        } catch (const StoreError& error) {
            failed(error);
            return (*shared)(unavailable());
        }
        switch (outcome.kind) {
            case ApplyOutcome::Kind::unknown_challenge:
                return (*shared)(
                    refusal(BoardAnswer::Kind::unauthorized, 401, "The challenge is unknown, used or expired."));
            case ApplyOutcome::Kind::zone_full:
                return (*shared)(refusal(BoardAnswer::Kind::full, 507, "The zone is full."));
            case ApplyOutcome::Kind::done:
                break;
        }
        for (const auto& zone : outcome.changed) changed(zone);
        (*shared)(BoardAnswer{BoardAnswer::Kind::ok, 200, results_json(outcome.results)});
    });
    if (!queued) (*shared)(unavailable());
}

void Board::subscribe(std::string body,
                      std::function<void(std::optional<std::vector<ZoneId>>, std::string)> done) {
    auto shared = std::make_shared<decltype(done)>(std::move(done));
    const bool queued = post([this, shared, body = std::move(body)](NoteStore& store) {
        std::string error;
        const auto parsed = parse_watch_request(body, error);
        if (!parsed) return (*shared)(std::nullopt, error);
        if (!proofs_hold(*parsed)) return (*shared)(std::nullopt, "The proof does not open the zone.");
        try {
            if (!store.take_challenge(parsed->challenge, now()))
                return (*shared)(std::nullopt, "The challenge is unknown, used or expired.");
        } catch (const StoreError& error) {
            failed(error);
            return (*shared)(std::nullopt, "The note board is not available.");
        }
        std::vector<ZoneId> zones;
        for (const auto& zone : parsed->zones) zones.push_back(zone.zone);
        (*shared)(std::move(zones), {});
    });
    if (!queued) (*shared)(std::nullopt, "The note board is not available.");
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
