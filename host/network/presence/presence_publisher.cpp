/*
 * Keeps this computer's presence on the board for its phones and watches the same board for their
 * knocks. publish() stores the newest presence and restarts a short wait that ends in republish();
 * the poll loop begun by start() checks for knocks and repeats the publishing on schedule or after
 * a failure. Board pushes run the same checkKnocks() as the loop, and the shared set of seen
 * nonces keeps a knock found by both from being reported twice. Each phone has its own secret,
 * used to publish to it and to tell whose knock was found.
 */
#include "host/network/presence/presence_publisher.h"

#include <algorithm>
#include <cmath>

#include "kit/rendezvous/shared_note_board.h"

namespace qm::host {
namespace {

using rendezvous::Knock;
using rendezvous::Presence;
using rendezvous::PresenceSecret;

std::string describe(const rendezvous::RendezvousError& error) {
    using Kind = rendezvous::RendezvousError::Kind;
    switch (error.kind) {
    case Kind::unavailable: return error.text;
    case Kind::badSecret: return "The presence secret is not 32 bytes.";
    case Kind::badRecord: return "A note on the board is not what it must be.";
    }
    return "unknown error";
}

runtime::Duration seconds(double value) {
    return std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

// Starts out busy, so the first checks run at the faster pace even on battery.
PresencePublisher::PresencePublisher(runtime::Executor& executor, std::shared_ptr<rendezvous::Rendezvous> board,
                                     std::optional<rendezvous::PresenceSecretStore> store,
                                     std::function<void(std::string_view)> log)
    : executor_(executor),
      board_(std::move(board)),
      store_(std::move(store)),
      log_(std::move(log)),
      busyUntil_(executor.now() + busyTime) {}

// The board is shared and may outlive this object, so its watch is ended here.
PresencePublisher::~PresencePublisher() {
    if (pending_) pending_->cancel();
    if (pollTask_) pollTask_->cancel();
    if (auto* shared = dynamic_cast<rendezvous::SharedNoteBoard*>(board_.get())) shared->stopWatching();
}

coding::Date PresencePublisher::now() const { return coding::Date::fromSystemClock(executor_.wallNow()); }

void PresencePublisher::log(const std::string& message) const {
    if (log_) log_(message);
}

// Doubles from 6 s: 6, 12, 24, 48, 96, and then 192 cut to 120. A longer wait asked for by the
// board wins, up to 600 s: after one failure, 300 gives 300, 3600 gives 600 and 3 still gives 6.
double PresencePublisher::failureDelay(int failures, std::optional<double> retryAfter) {
    const int n = std::clamp(failures, 1, 6);
    double delay = std::min(6.0 * std::pow(2.0, n - 1), 120.0);
    if (retryAfter && *retryAfter > delay) delay = *retryAfter;
    return std::min(delay, 600.0);
}

// Looks in the store, then in memory, and makes a new secret if neither has one. Memory is filled
// only when there is no store.
PresenceSecret PresencePublisher::secretFor(const std::string& phone) {
    if (store_) {
        if (auto stored = store_->load(phone)) return std::move(*stored);
    }
    if (auto kept = memorySecrets_.find(phone); kept != memorySecrets_.end()) return kept->second;
    auto secret = PresenceSecret::random();
    // A secret that cannot be saved is used once and made anew next time.
    if (store_)
        (void)store_->save(secret, phone);
    else
        memorySecrets_.insert_or_assign(phone, secret);
    return secret;
}

// Not a plain read: the first request for a phone creates its secret.
PresenceSecret PresencePublisher::presenceKey(const std::string& phone) { return secretFor(phone); }

void PresencePublisher::start() {
    // The poll task doubles as the mark that start() has already run, so a second call does
    // nothing.
    if (!board_ || pollTask_) return;
    // A handler set before start() is kept.
    if (!onCloudPush) {
        onCloudPush = [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->log("presence: note board push");
            self->checkKnocksFromPush();
        };
    }
    if (auto* shared = dynamic_cast<rendezvous::SharedNoteBoard*>(board_.get())) {
        auto subscribed = shared->subscribeToChanges([weak = weak_from_this(), executor = &executor_] {
            // The check is moved onto the executor, whichever thread the board calls from.
            // onCloudPush is read at that point, so a handler replaced later takes effect. The
            // executor is held by plain pointer and must outlive the subscription.
            executor->post([weak] {
                auto self = weak.lock();
                if (self && self->onCloudPush) self->onCloudPush();
            });
        });
        // Not fatal: the poll loop still finds knocks, just later.
        if (!subscribed) log("presence: push subscription failed: " + describe(subscribed.error()));
    }
    pollTask_ = runtime::spawn(executor_, pollLoop(weak_from_this()));
}

void PresencePublisher::checkKnocksFromPush() {
    runtime::spawn(executor_, [](std::weak_ptr<PresencePublisher> weak) -> runtime::Task<void> {
        if (auto self = weak.lock()) (void)co_await self->checkKnocks(true);
    }(weak_from_this()));
}

// The newest call wins: it replaces the presence and the phone list and cancels a waiting publish.
// The phone list also decides whose knocks are looked for.
void PresencePublisher::publish(Presence presence, std::vector<std::string> phones, bool immediately) {
    latest_ = std::move(presence);
    phones_ = std::move(phones);
    if (!board_) return;
    if (pending_) pending_->cancel();
    pending_ = runtime::spawn(executor_, debounced(weak_from_this(), immediately));
}

runtime::Task<void> PresencePublisher::debounced(std::weak_ptr<PresencePublisher> weak, bool immediately) {
    if (!immediately && !co_await runtime::sleepFor(debounce)) co_return;
    // An immediate publish skips the sleep, so without this check it would miss a cancellation
    // that came before it ran.
    if (co_await runtime::isCancelled()) co_return;
    if (auto self = weak.lock()) co_await self->republish();
}

runtime::Task<void> PresencePublisher::republish() {
    if (!board_ || !latest_) co_return;
    // Stamped at each sending, so an unchanged presence still goes out with a fresh time. The copy
    // below is needed because publish() may replace latest_ during the await.
    latest_->updated = now();
    Presence presence = *latest_;
    std::vector<PresenceSecret> secrets;
    for (const auto& phone : phones_) secrets.push_back(secretFor(phone));
    if (secrets.empty()) co_return;
    const std::size_t count = secrets.size();
    auto board = board_;
    // Members are used after the await, so the object must be kept alive until then.
    auto keep = shared_from_this();
    auto result = co_await board->publish(presence, std::move(secrets));
    if (result) {
        lastPublished_ = now();
        lastError_.reset();
        publishFailed_ = false;
        log("presence: published " + std::to_string(presence.endpoints.size()) + " address(es) for " +
            std::to_string(count) + " phone(s)");
    } else {
        lastError_ = describe(result.error());
        // Lets the poll loop try again after the retry interval instead of waiting for the next
        // scheduled republish.
        publishFailed_ = true;
        log("presence: publish failed: " + *lastError_);
    }
}

// The flag changes only the log text; pushed and timed checks treat knocks alike.
runtime::Task<PresencePublisher::CheckOutcome> PresencePublisher::checkKnocks(bool fromPush) {
    if (!board_) co_return CheckOutcome{};
    std::vector<std::pair<std::string, PresenceSecret>> pairs;
    // The list is fixed before the await, so the answers are matched against the secrets that were
    // asked about, even if phones_ changes meanwhile.
    for (const auto& phone : phones_) pairs.emplace_back(phone, secretFor(phone));
    // Having no phones counts as a good check, so the poll loop does not back off.
    if (pairs.empty()) co_return CheckOutcome{};
    std::vector<PresenceSecret> secrets;
    for (const auto& pair : pairs) secrets.push_back(pair.second);
    auto board = board_;
    auto keep = shared_from_this();
    auto found = co_await board->knocks(std::move(secrets));
    if (!found) co_return CheckOutcome{false, found.error().retryAfterSeconds};

    const coding::Date at = now();
    lastGoodCheck_ = at;
    for (const auto& [secret, knock] : *found) {
        // The nonce is recorded before the age and owner checks, so a knock turned down once is
        // not looked at again.
        if (!seenKnocks_.insert(knock.nonce).second) continue;
        // Knock notes stay on the board and a copy of an old one can be put back: only knocks of
        // the last two minutes are acted on, also between good checks.
        const double age = at.secondsSinceReference - knock.sent.secondsSinceReference;
        // The absolute value allows for a phone whose clock runs ahead: an age of -30 s passes
        // just as 30 s does. Written as a negation so that an age that is not a number is skipped
        // too.
        if (!(std::fabs(age) < knockWindow)) continue;
        auto owner = std::ranges::find_if(pairs, [&](const auto& pair) { return pair.second == secret; });
        if (owner == pairs.end()) continue;
        log(std::string("presence: knock noticed by ") + (fromPush ? "a note board push" : "the timed check") + ", " +
            std::to_string(static_cast<long long>(std::round(age))) + " s after the phone sent it");
        // A knock keeps the checks at the faster pace for a while, also on battery.
        busyUntil_ = clock() + busyTime;
        if (onKnock) onKnock(owner->first, knock);
    }
    co_return CheckOutcome{};
}

runtime::Task<void> PresencePublisher::pollLoop(std::weak_ptr<PresencePublisher> weak) {
    // The earliest possible time, so the first failed publish can be retried in the loop's next
    // round.
    runtime::ContinuousTime nextRepublish, retryAt = runtime::ContinuousTime::min();
    {
        auto self = weak.lock();
        if (!self) co_return;
        nextRepublish = self->clock() + republishInterval;
    }
    int failures = 0;
    for (;;) {
        if (co_await runtime::isCancelled()) co_return;
        double delay = 0;
        {
            auto self = weak.lock();
            if (!self) co_return;
            // Without a battery hook the computer counts as plugged in.
            const bool plugged = !self->onBattery || !self->onBattery();
            // Read before the check, so a knock found by it affects the delay from the next round
            // at the earliest.
            const bool busy = self->clock() < self->busyUntil_;
            auto outcome = co_await self->checkKnocks(false);
            if (!outcome.ok) {
                ++failures;
                delay = failureDelay(failures, outcome.retryAfter);
                // Logged for the first failure in a row; the later ones stay silent until the
                // board answers again.
                if (failures == 1)
                    self->log("presence: can't check for knocks; trying again in " +
                              std::to_string(static_cast<long long>(delay)) + " s");
            } else {
                if (failures > 0) self->log("presence: the note board answers again");
                failures = 0;
                delay = plugged || busy ? 6 : 12;
            }
            const auto at = self->clock();
            if (at >= nextRepublish || (self->publishFailed_ && at >= retryAt)) {
                // Both times move on before the attempt, whatever its result, so a failing publish
                // is not repeated in each round.
                nextRepublish = at + republishInterval;
                retryAt = at + retryInterval;
                co_await self->republish();
            }
        }
        // The strong reference ended with the block above, so the object can be destroyed during
        // the sleep. A cancelled sleep ends the loop.
        if (!co_await runtime::sleepFor(seconds(delay))) co_return;
    }
}

// The secret is looked up directly, because secretFor() would create one for a phone that never
// had any. It must be read before the removal below, as the removed note is published with it.
void PresencePublisher::forget(const std::string& phone) {
    if (board_) {
        std::optional<PresenceSecret> secret;
        if (store_) secret = store_->load(phone);
        if (!secret) {
            if (auto kept = memorySecrets_.find(phone); kept != memorySecrets_.end()) secret = kept->second;
        }
        if (secret) runtime::spawn(executor_, leaveRemovedNote(weak_from_this(), board_, *secret, log_));
    }
    if (store_) store_->remove(phone);
    memorySecrets_.erase(phone);
    std::erase(phones_, phone);
}

// Works from its own copies and needs the object only for its clock; once the object is gone, the
// system time is used, so the note can still be left.
runtime::Task<void> PresencePublisher::leaveRemovedNote(std::weak_ptr<PresencePublisher> weak,
                                                        std::shared_ptr<rendezvous::Rendezvous> board,
                                                        PresenceSecret secret,
                                                        std::function<void(std::string_view)> log) {
    for (int attempt = 1;; ++attempt) {
        coding::Date at;
        {
            auto self = weak.lock();
            at = self ? self->now() : coding::Date::now();
        }
        // Built anew for each attempt, because publishing takes the vector over.
        std::vector<PresenceSecret> secrets{secret};
        auto result = co_await board->publish(Presence::removedNote(at), std::move(secrets));
        if (result) {
            if (log) log("presence: left a removed note for a phone");
            co_return;
        }
        if (attempt == forgetAttempts) {
            if (log) log("presence: couldn't leave a removed note: " + describe(result.error()));
            co_return;
        }
        // The wait grows by 5 s each time: 5 s after the first failure, 10 s after the second.
        if (!co_await runtime::sleepFor(std::chrono::seconds(5 * attempt))) co_return;
    }
}

}  // namespace qm::host
