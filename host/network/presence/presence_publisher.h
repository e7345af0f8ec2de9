// Lets the paired phones find this computer and ask it to open a path, through the note board:
// one secret per phone (kept in the secret store), this computer's presence sealed once per phone
// (debounced by 2 s, at once when going to sleep, renewed every 900 s, a failed write retried at
// most once per 60 s), and a poll for the phones' knocks (every 6 s while plugged in or busy,
// else 12 s, backing off 6·2^(n−1) s up to 120 s after failures, longer when the store asks),
// woken early by the board's change watch.
//
// What the host server calls: `start()` once during its start; `publish(presence, phones,
// immediately)` whenever what it announces changes (`immediately` exactly when going to sleep);
// `presenceKey(phone)` when a phone's session starts (the secret it sends as `presenceKey`);
// `forget(phone)` when a phone is removed, then `publish` with the new list; `onKnock` receives
// each new knock (see `KnockRoute` in presence_seams.h); `onBattery` says whether the computer
// runs on battery; `onCloudPush` runs on the main executor for each change the board's watch
// reports (by default it logs "presence: note board push" and calls `checkKnocksFromPush()`; the
// server points it at SystemEvents::cloudPush, whose hooks are `checkKnocksFromPush()`,
// `markBusy(duration)` and AccountMembership::refresh(false)).
//
// Lives on the main executor: every member is called there, its tasks run there and hold the
// publisher weakly (make it with std::make_shared).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/rendezvous/rendezvous.h"
#include "kit/rendezvous/secret_stores.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/task.h"

namespace qm::host {

class PresencePublisher : public std::enable_shared_from_this<PresencePublisher> {
public:
    static constexpr auto debounce = std::chrono::seconds(2);
    static constexpr auto republishInterval = std::chrono::seconds(900);
    static constexpr auto retryInterval = std::chrono::seconds(60);
    static constexpr auto busyTime = std::chrono::seconds(600);
    static constexpr double knockWindow = 120;  // seconds between a knock's `sent` and now
    static constexpr int forgetAttempts = 4;

    // Failure of a knock read, with the store's wish for a pause.
    struct CheckOutcome {
        bool ok = true;
        std::optional<double> retryAfter;
    };

    // No board and no store make the memory-only publisher, which only keeps what it is given.
    PresencePublisher(runtime::Executor& executor, std::shared_ptr<rendezvous::Rendezvous> board,
                      std::optional<rendezvous::PresenceSecretStore> store,
                      std::function<void(std::string_view)> log);
    ~PresencePublisher();

    std::function<void(const std::string& phone, const rendezvous::Knock& knock)> onKnock;
    std::function<bool()> onBattery;
    std::function<void()> onCloudPush;

    void start();
    void publish(rendezvous::Presence presence, std::vector<std::string> phones, bool immediately);
    rendezvous::PresenceSecret presenceKey(const std::string& phone);
    void forget(const std::string& phone);
    runtime::Task<CheckOutcome> checkKnocks(bool fromPush);
    // Starts a knock check as a board change asks for one (the outcome is not used).
    void checkKnocksFromPush();
    // Keeps the poll at its fast pace for `duration` from now (after a network change).
    void markBusy(runtime::Duration duration) { busyUntil_ = clock() + duration; }
    runtime::Task<void> republish();

    // The delay the poll loop waits after its n-th failure in a row (n ≥ 1).
    static double failureDelay(int failures, std::optional<double> retryAfter);

    const std::optional<std::string>& lastError() const { return lastError_; }
    const std::optional<coding::Date>& lastPublished() const { return lastPublished_; }
    const std::optional<rendezvous::Presence>& latest() const { return latest_; }
    const std::vector<std::string>& phones() const { return phones_; }
    bool publishFailed() const { return publishFailed_; }
    bool started() const { return pollTask_.has_value(); }

private:
    coding::Date now() const;
    runtime::ContinuousTime clock() const { return executor_.now(); }
    void log(const std::string& message) const;
    rendezvous::PresenceSecret secretFor(const std::string& phone);
    static runtime::Task<void> debounced(std::weak_ptr<PresencePublisher> self, bool immediately);
    static runtime::Task<void> pollLoop(std::weak_ptr<PresencePublisher> self);
    static runtime::Task<void> leaveRemovedNote(std::weak_ptr<PresencePublisher> self,
                                                std::shared_ptr<rendezvous::Rendezvous> board,
                                                rendezvous::PresenceSecret secret,
                                                std::function<void(std::string_view)> log);

    runtime::Executor& executor_;
    std::shared_ptr<rendezvous::Rendezvous> board_;
    std::optional<rendezvous::PresenceSecretStore> store_;
    std::function<void(std::string_view)> log_;

    std::optional<std::string> lastError_;
    std::optional<coding::Date> lastPublished_;
    std::map<std::string, rendezvous::PresenceSecret> memorySecrets_;
    std::optional<runtime::TaskHandle> pending_;
    std::optional<runtime::TaskHandle> pollTask_;
    std::set<coding::Uuid> seenKnocks_;
    std::optional<coding::Date> lastGoodCheck_;  // the last successful read of knocks
    bool publishFailed_ = false;
    std::optional<rendezvous::Presence> latest_;
    std::vector<std::string> phones_;
    runtime::ContinuousTime busyUntil_;
};

}  // namespace qm::host
