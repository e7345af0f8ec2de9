/*
 * Exchanges member records with the note board, one run at a time. The timer, outside callers and
 * postponed runs all enter through refresh(), which starts a run, delays it or notes that another
 * is wanted; exchange() then does the board work and reports to the network hooks and the status.
 * start() has to come first, because refresh() and leave() do nothing without the hooks. The
 * looping and waiting tasks hold the object weakly and lock it after each wait, so a sleeping task
 * does not keep it alive.
 */
#include "host/network/presence/account_membership.h"

#include <algorithm>

#include "kit/mesh/mac_card.h"
#include "kit/rendezvous/account_network.h"

namespace qm::host {

using rendezvous::AccountMember;
using rendezvous::AccountNetwork;

AccountMembership::AccountMembership(runtime::Executor& executor, std::shared_ptr<rendezvous::NoteBoard> board,
                                     std::shared_ptr<rendezvous::AccountKeyStore> keys,
                                     std::function<void(std::string_view)> log)
    : executor_(executor), board_(std::move(board)), keys_(std::move(keys)), log_(std::move(log)) {}

// An exchange under way is not cancelled; it finds its weak pointer empty after the board call and
// ends there.
AccountMembership::~AccountMembership() {
    if (timer_) timer_->cancel();
    if (deferred_) deferred_->cancel();
}

void AccountMembership::setStatus(const std::string& status) {
    const bool changed = status != status_;
    status_ = status;
    // Logging and notifying are tracked apart. The status begins as "Off" and the last logged text
    // as empty, so a first "Off" is logged but does not call onStatusChanged.
    if (status != lastLogged_) {
        if (log_) log_("account network: " + status);
        lastLogged_ = status;
    }
    if (changed && onStatusChanged) onStatusChanged();
}

// Calling it again replaces the hooks and the timer; an empty name function keeps the earlier one.
// The refresh at the end spares the first exchange the full timer interval.
void AccountMembership::start(Network network, std::function<std::string()> name) {
    if (!board_) return;
    network_ = std::move(network);
    if (name) name_ = std::move(name);
    if (timer_) timer_->cancel();
    timer_ = runtime::spawn(executor_, timerLoop(weak_from_this()));
    refresh(false);
}

runtime::Task<void> AccountMembership::timerLoop(std::weak_ptr<AccountMembership> weak) {
    while (co_await runtime::sleepFor(interval)) {
        auto self = weak.lock();
        if (!self) co_return;
        self->refresh(false);
    }
}

// None while the own key is unknown. Of the advertised addresses, the first that parses as an
// endpoint is used.
std::optional<AccountMember> AccountMembership::me(bool withEndpoint) const {
    if (!network_ || !network_->ownKey) return std::nullopt;
    auto key = network_->ownKey();
    if (!key) return std::nullopt;
    AccountMember member;
    member.name = name_ ? name_() : std::string("Computer");
    member.publicKey = std::move(*key);
    if (withEndpoint && network_->advertise) {
        for (const auto& address : network_->advertise()) {
            if (auto endpoint = mesh::MacCard::endpoint(address)) {
                member.endpoint = std::move(endpoint);
                break;
            }
        }
    }
    member.updated = coding::Date::fromSystemClock(executor_.wallNow());
    return member;
}

void AccountMembership::refresh(bool force) {
    // Once set by a failed exchange, keychainUnavailable_ stays set, so refreshes stop for the
    // life of this object.
    if (!board_ || !keys_ || !network_ || keychainUnavailable_) return;
    // However many requests arrive during a run, they lead to one further run.
    if (running_) {
        again_ = true;
        return;
    }
    const auto now = executor_.now();
    if (!force && lastRun_ && now - *lastRun_ < spacing) {
        if (deferred_) return;
        const auto since = now - *lastRun_;
        // With 20 s spacing, a run started 5 s ago gives a wait of 15 s; one started 19.5 s ago
        // gives the minimum of 1 s.
        const auto wait = std::max<runtime::Duration>(std::chrono::seconds(1), spacing - since);
        deferred_ = runtime::spawn(executor_, deferredRefresh(weak_from_this(), wait));
        return;
    }
    auto record = me(true);
    if (!record) {
        setStatus(std::string(waitingForNetworkText));
        return;
    }
    // Set only once a record exists, so an attempt made without an own key does not hold back the
    // next one.
    lastRun_ = now;
    running_ = true;
    runtime::spawn(executor_, exchange(weak_from_this(), std::move(*record)));
}

runtime::Task<void> AccountMembership::deferredRefresh(std::weak_ptr<AccountMembership> weak, runtime::Duration wait) {
    co_await runtime::sleepFor(wait);
    auto self = weak.lock();
    if (!self) co_return;
    // Cleared first, because refresh() returns at once if it must postpone again and still finds a
    // handle here.
    self->deferred_.reset();
    self->refresh(false);
}

runtime::Task<void> AccountMembership::exchange(std::weak_ptr<AccountMembership> weak, AccountMember me) {
    // Copies keep the board and the key store alive through the await, while the object itself may
    // go away.
    std::shared_ptr<rendezvous::NoteBoard> board;
    std::shared_ptr<rendezvous::AccountKeyStore> keys;
    coding::Date now;
    {
        auto self = weak.lock();
        if (!self) co_return;
        board = self->board_;
        keys = self->keys_;
        now = coding::Date::fromSystemClock(self->executor_.wallNow());
    }
    auto outcome = co_await AccountNetwork::sync(*board, *keys, std::move(me), now);
    auto self = weak.lock();
    if (!self) co_return;
    if (!outcome) {
        if (outcome.error().keychainStatus) {
            self->keychainUnavailable_ = true;
            self->setStatus("Off · the secret store is unavailable (" + std::to_string(*outcome.error().keychainStatus) + ")");
        } else {
            const auto& error = outcome.error().board;
            std::string text = error.kind == rendezvous::RendezvousError::Kind::unavailable
                                   ? error.text
                                   : std::string("A note on the board is not what it must be.");
            self->setStatus("Couldn't reach the note board: " + text);
        }
    } else if (auto* members = std::get_if<AccountNetwork::Members>(&*outcome)) {
        if (self->network_ && self->network_->setAccountMembers) self->network_->setAccountMembers(members->peers);
        const auto count = members->peers.size();
        self->setStatus(count == 0 ? std::string("On · no other computers yet")
                                   : "On · " + std::to_string(count) + " other computer" + (count == 1 ? "" : "s"));
    } else if (std::holds_alternative<AccountNetwork::WaitingForKey>(*outcome)) {
        self->setStatus(std::string(waitingForKeyText));
    } else {
        self->setStatus(std::string(keyMismatchText));
    }
    // Must be cleared before the follow-up, which would otherwise just set again_ once more. The
    // follow-up is forced because the spacing since this run's start may not be over.
    self->running_ = false;
    if (self->again_) {
        self->again_ = false;
        self->refresh(true);
    }
}

void AccountMembership::leave() {
    if (!board_ || !keys_ || !network_) return;
    auto record = me(false);
    if (!record) return;
    // The lambda takes its values as parameters, which live in the coroutine's frame; captures
    // would vanish with the temporary lambda. The task can therefore finish after this object is
    // gone.
    runtime::spawn(executor_, [](std::shared_ptr<rendezvous::NoteBoard> board,
                                 std::shared_ptr<rendezvous::AccountKeyStore> keys,
                                 AccountMember me) -> runtime::Task<void> {
        (void)co_await AccountNetwork::leave(*board, *keys, std::move(me));
    }(board_, keys_, std::move(*record)));
}

}  // namespace qm::host
