/*
 * Opens secure channels to several addresses at staggered times and keeps the first that opens and
 * proves the expected key, if one is set. launch ties a Race, or a RefreshingRace that runs up to
 * two of them, to a ConnectRun through shared state: outcomes go up to finish, cancels go down
 * through the canceller. The races do their steps on one strand, which takes the place of locks,
 * while callers may wait or cancel from other threads. An outcome is reported once every attempt
 * has ended, and channels that don't win are closed.
 */
#include "kit/connecting/multi_path_connector.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "kit/runtime/asio_queue.h"
#include "kit/channel/secure_channel.h"

namespace qm::reach {

namespace asio = boost::asio;
using channel::BootTimer;
using channel::ChannelFailure;
using channel::OpenResult;
using channel::SecureChannel;
using ChannelPtr = std::shared_ptr<SecureChannel>;
using Strand = asio::strand<asio::io_context::executor_type>;

// An IPv6 host is recognised by its colon and put in brackets, so its own colons can't be mistaken
// for the one before the port: ::1 with port 22 gives [::1]:22.
std::string ConnectTarget::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Only these codes get fixed wording; any other failure describes itself. The wording ends up in
// the tried entries, where the diagnosis searches for it.
std::string MultiPathConnector::failureText(const ChannelFailure& failure) {
    if (const auto* code = failure.get<std::error_code>()) {
        if (*code == std::errc::connection_refused) return std::string(refusedText);
        if (*code == std::errc::network_unreachable || *code == std::errc::host_unreachable)
            return std::string(unreachableText);
    }
    return failure.describe();
}

// ---- The run's outcome, shared by the handle and the work ----

struct ConnectRun::State {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<ConnectOutcome> result;
    std::vector<std::function<void(ConnectOutcome)>> handlers;
    std::function<void()> canceller;  // set before the work starts

    // The first outcome stands and a later one is dropped. Handlers are taken out under the lock
    // but called after its release, so that a handler may itself call wait, cancel or onDone on
    // this run without deadlock.
    void finish(ConnectOutcome outcome) {
        std::vector<std::function<void(ConnectOutcome)>> toCall;
        {
            std::lock_guard guard(lock);
            if (result) return;
            result = outcome;
            toCall.swap(handlers);
        }
        changed.notify_all();
        for (auto& handler : toCall) handler(outcome);
    }
};

// Asks for the end and doesn't wait for it: the outcome still arrives through finish. Once there
// is a result this does nothing, so a channel already handed over stays open.
void ConnectRun::cancel() {
    std::function<void()> canceller;
    {
        std::lock_guard guard(state_->lock);
        if (state_->result) return;
        canceller = state_->canceller;
    }
    if (canceller) canceller();
}

// The condition is tested before sleeping, so a finished run returns at once. The result is copied
// and stays in place, so several callers can each get it and share the same channel.
ConnectOutcome ConnectRun::wait() {
    std::unique_lock guard(state_->lock);
    state_->changed.wait(guard, [&] { return state_->result.has_value(); });
    return *state_->result;
}

// Running out of time leaves the run going; a caller that no longer wants it has to cancel.
std::optional<ConnectOutcome> ConnectRun::waitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock guard(state_->lock);
    if (!state_->changed.wait_for(guard, timeout, [&] { return state_->result.has_value(); })) return std::nullopt;
    return *state_->result;
}

// Looking for a result and adding the handler happen under one lock, so a handler is neither
// missed nor called twice. It runs here on the caller's thread if the run is over, otherwise from
// finish.
void ConnectRun::onDone(std::function<void(ConnectOutcome)> handler) {
    std::optional<ConnectOutcome> known;
    {
        std::lock_guard guard(state_->lock);
        if (state_->result)
            known = state_->result;
        else
            state_->handlers.push_back(std::move(handler));
    }
    if (known) handler(*known);
}

namespace {

// What the attempts of one race write; read by the race once every attempt has ended.
struct AttemptLog {
    std::mutex lock;
    std::vector<std::string> items;
    // Set by a single denied attempt and not cleared again; it later outweighs the entries.
    bool denied = false;

    void record(std::string text, bool deniedNow) {
        std::lock_guard guard(lock);
        items.push_back(std::move(text));
        denied = denied || deniedNow;
    }
};

bool isDenied(const ChannelFailure& failure) {
    const auto* error = failure.get<ConnectError>();
    return error && error->kind == ConnectError::Kind::localNetworkDenied;
}

using RaceDone = std::function<void(ConnectOutcome)>;

// One staggered race over a list of targets; every member is used on the strand only.
class Race : public std::enable_shared_from_this<Race> {
public:
    Race(Strand strand, std::vector<ConnectTarget> targets, channel::DeviceIdentity identity,
         MultiPathConnector::Options options, RaceDone done)
        : strand_(std::move(strand)),
          targets_(std::move(targets)),
          identity_(std::move(identity)),
          options_(std::move(options)),
          done_(std::move(done)) {}

    void start() {
        asio::post(strand_, [self = shared_from_this()] { self->begin(); });
    }
    // Posted, so that it can't cut into another step. If begin hasn't run there is nothing to stop
    // yet, and the flag makes begin give up.
    void cancel() {
        asio::post(strand_, [self = shared_from_this()] {
            self->cancelled_ = true;
            self->stopAll();
        });
    }

private:
    struct Attempt {
        std::unique_ptr<BootTimer> wait;
        // Runs from the moment of dialling, not from the start of the race.
        std::unique_ptr<BootTimer> limit;
        std::shared_ptr<channel::OpenAttempt> open;
        // Set before the open is cancelled, so that opened can tell the time limit from other
        // failures.
        bool timedOut = false;
        bool ended = false;
    };

    void begin() {
        // Reporting is normally left to end, which would never be called without attempts. Unless
        // the phone is offline, the diagnosis reads the empty entry list as noAddresses.
        if (targets_.empty()) {
            done_(unexpected(ConnectFailure(ConnectError::unreachable({}))));
            return;
        }
        if (cancelled_) {
            done_(unexpected(ConnectFailure(ConnectCancelled{})));
            return;
        }
        // Sized once and not changed again, so references to an attempt stay valid while handlers
        // run.
        attempts_.resize(targets_.size());
        remaining_ = targets_.size();
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            auto& attempt = attempts_[i];
            attempt.wait = std::make_unique<BootTimer>(strand_);
            // The first attempt waits zero; with a stagger of 0.5 seconds the third dials at 1.0.
            // A failure doesn't bring the next start forward.
            attempt.wait->expires_after(std::chrono::duration_cast<BootTimer::duration>(options_.stagger * double(i)));
            // The error code has to be ignored: a cancelled wait must also reach open, which sees
            // that the race is stopping and ends the attempt. Otherwise remaining_ would never get
            // to zero.
            attempt.wait->async_wait([self = shared_from_this(), i](const boost::system::error_code&) {
                self->open(i);
            });
        }
    }

    // Everything still running ends; attempts still waiting end without an entry.
    void stopAll() {
        for (auto& attempt : attempts_) {
            if (attempt.ended) continue;
            if (attempt.wait) attempt.wait->cancel();
            if (attempt.limit) attempt.limit->cancel();
            if (attempt.open) attempt.open->cancel();
        }
    }

    void open(std::size_t i) {
        auto& attempt = attempts_[i];
        if (stopping()) {
            end(i, nullptr);
            return;
        }
        const ConnectTarget& target = targets_[i];
        attempt.open = options_.dial ? options_.dial(target, identity_)
                                     : SecureChannel::connect(target.host, target.port, identity_);
        attempt.limit = std::make_unique<BootTimer>(strand_);
        attempt.limit->expires_after(std::chrono::duration_cast<BootTimer::duration>(options_.perAttemptTimeout));
        attempt.limit->async_wait([self = shared_from_this(), i](const boost::system::error_code& ec) {
            auto& a = self->attempts_[i];
            // A cancelled timer comes with an error. One that expired just before the cancel comes
            // without, which is why ended is tested too.
            if (ec || a.ended) return;
            a.timedOut = true;
            a.open->cancel();
        });
        // The result is posted to the strand, so opened never runs inside open or stopAll, even if
        // the attempt finishes at once.
        attempt.open->onDone([self = shared_from_this(), i](OpenResult result) {
            asio::post(self->strand_, [self, i, result = std::move(result)]() mutable { self->opened(i, std::move(result)); });
        });
    }

    void opened(std::size_t i, OpenResult result) {
        auto& attempt = attempts_[i];
        attempt.limit->cancel();
        const std::string where = targets_[i].text() + ": ";
        if (!result) {
            const ChannelFailure& failure = result.error();
            // The failure here stems from the cancel that the time limit made, so its own text
            // would hide the real cause.
            if (attempt.timedOut)
                log_.record(where + std::string(MultiPathConnector::noAnswerText), false);
            else
                log_.record(where + MultiPathConnector::failureText(failure), isDenied(failure));
            end(i, nullptr);
            return;
        }
        ChannelPtr channel = std::move(*result);
        if (attempt.timedOut || cancelled_) {
            // It came after the time limit, or the caller has gone.
            channel->close();
            // A cancelled race reports no entries, so only the time limit is worth logging.
            if (attempt.timedOut) log_.record(where + std::string(MultiPathConnector::noAnswerText), false);
            end(i, nullptr);
            return;
        }
        // Another key costs only this attempt, and the others go on. Without an expected key,
        // whichever channel opens first wins.
        if (options_.expectedKey && channel->peerPublicKey() != *options_.expectedKey) {
            channel->close();
            log_.record(where + std::string(MultiPathConnector::otherDeviceText), false);
            end(i, nullptr);
            return;
        }
        end(i, std::move(channel));
    }

    // Each attempt comes here once, with a channel or without, and the last one reports. With
    // three targets and the first winning, remaining_ goes from 3 to 2, and the two stopped
    // attempts bring it to 0.
    void end(std::size_t i, ChannelPtr channel) {
        // Marked first, so that stopAll passes over the winner and doesn't cancel its open.
        attempts_[i].ended = true;
        if (channel) {
            // A second channel may open before the cancel takes hold; it is closed.
            if (winner_) {
                channel->close();
            } else {
                winner_ = std::move(channel);
                stopAll();
            }
        }
        if (--remaining_ > 0) return;
        // Cancelling outranks a win: the channel is closed and not handed over.
        if (cancelled_) {
            if (winner_) winner_->close();
            done_(unexpected(ConnectFailure(ConnectCancelled{})));
        } else if (winner_) {
            done_(std::move(winner_));
        } else {
            // One denied attempt is enough to replace the entries of all the others with
            // localNetworkDenied.
            std::lock_guard guard(log_.lock);
            done_(unexpected(ConnectFailure(log_.denied ? ConnectError::localNetworkDenied()
                                                         : ConnectError::unreachable(log_.items))));
        }
    }

    bool stopping() const { return cancelled_ || winner_ != nullptr; }

    Strand strand_;
    std::vector<ConnectTarget> targets_;
    channel::DeviceIdentity identity_;
    MultiPathConnector::Options options_;
    RaceDone done_;
    AttemptLog log_;
    std::vector<Attempt> attempts_;
    // Attempts that have not reached end yet.
    std::size_t remaining_ = 0;
    bool cancelled_ = false;
    ChannelPtr winner_;
};

// The race over the given list beside a race over what a refresh adds to it.
class RefreshingRace : public std::enable_shared_from_this<RefreshingRace> {
public:
    RefreshingRace(Strand strand, std::vector<ConnectTarget> targets,
                   std::function<std::vector<ConnectTarget>()> refreshing, channel::DeviceIdentity identity,
                   MultiPathConnector::Options options, RaceDone done)
        : strand_(std::move(strand)),
          targets_(std::move(targets)),
          refreshing_(std::move(refreshing)),
          identity_(std::move(identity)),
          options_(std::move(options)),
          done_(std::move(done)) {}

    void start() {
        auto self = shared_from_this();
        // Gets a copy of the list, because refreshed still compares against targets_ later.
        given_ = std::make_shared<Race>(strand_, targets_, identity_, options_,
                                        [self](ConnectOutcome o) { self->branchEnded(0, std::move(o)); });
        given_->start();
        // The refresh may block; it runs on a thread of its own and reports back on the strand.
        std::thread([self] {
            // An empty function acts as a refresh that finds nothing, so branch 1 still ends and
            // is counted.
            auto fresh = self->refreshing_ ? self->refreshing_() : std::vector<ConnectTarget>{};
            asio::post(self->strand_, [self, fresh = std::move(fresh)]() mutable { self->refreshed(std::move(fresh)); });
        }).detach();
    }

    void cancel() {
        asio::post(strand_, [self = shared_from_this()] {
            self->cancelled_ = true;
            if (self->given_) self->given_->cancel();
            if (self->fresh_) self->fresh_->cancel();
        });
    }

private:
    void refreshed(std::vector<ConnectTarget> fresh) {
        std::vector<ConnectTarget> added;
        // Addresses in the given list already belong to the other race and would be dialled twice.
        for (auto& target : fresh)
            if (std::find(targets_.begin(), targets_.end(), target) == targets_.end()) added.push_back(std::move(target));
        // No new race is needed, but the branch must still be counted. A cancelled outcome adds no
        // entries to tried_.
        if (cancelled_ || winner_) {
            branchEnded(1, unexpected(ConnectFailure(ConnectCancelled{})));
            return;
        }
        if (added.empty()) {
            branchEnded(1, unexpected(ConnectFailure(ConnectError::unreachable({}))));
            return;
        }
        auto self = shared_from_this();
        fresh_ = std::make_shared<Race>(strand_, std::move(added), identity_, options_,
                                        [self](ConnectOutcome o) { self->branchEnded(1, std::move(o)); });
        fresh_->start();
    }

    // Runs on the strand: a race's done handler is called there.
    void branchEnded(int branch, ConnectOutcome outcome) {
        // Both branches can succeed; the first keeps its channel and the second has its channel
        // closed.
        if (outcome) {
            if (winner_) {
                (*outcome)->close();
            } else {
                winner_ = std::move(*outcome);
                // The other race is stopped, not dropped: it still ends through here, and a
                // channel it has won in the meantime is closed by its own end.
                if (branch == 0 && fresh_) fresh_->cancel();
                if (branch == 1 && given_) given_->cancel();
            }
        } else if (const auto* error = std::get_if<ConnectError>(&outcome.error())) {
            if (error->kind == ConnectError::Kind::localNetworkDenied)
                denied_ = true;
            else
                tried_.insert(tried_.end(), error->tried.begin(), error->tried.end());
        }
        // The outcome waits for both branches, so a win of the given list is reported only after
        // the refresh has returned as well.
        if (++ended_ < 2) return;
        if (cancelled_) {
            if (winner_) winner_->close();
            done_(unexpected(ConnectFailure(ConnectCancelled{})));
        } else if (winner_) {
            done_(std::move(winner_));
        } else {
            // Entries of both lists go out together, those of the branch that ended first in
            // front. A denial in either branch replaces them.
            done_(unexpected(ConnectFailure(denied_ ? ConnectError::localNetworkDenied() : ConnectError::unreachable(tried_))));
        }
    }

    Strand strand_;
    std::vector<ConnectTarget> targets_;
    std::function<std::vector<ConnectTarget>()> refreshing_;
    channel::DeviceIdentity identity_;
    MultiPathConnector::Options options_;
    RaceDone done_;
    std::shared_ptr<Race> given_, fresh_;
    int ended_ = 0;
    bool cancelled_ = false;
    bool denied_ = false;
    std::vector<std::string> tried_;
    ChannelPtr winner_;
};

// Wires a run together. The canceller is in place before start, since steps may run on other
// threads from then on. It holds the work weakly, because the work's done handler owns the state
// and a strong pointer would keep both alive for good.
template <class Work, class... Args>
std::shared_ptr<ConnectRun> launch(Args&&... args) {
    auto state = std::make_shared<ConnectRun::State>();
    auto strand = asio::make_strand(channel::channelRuntime());
    auto work = std::make_shared<Work>(strand, std::forward<Args>(args)...,
                                       [state](ConnectOutcome outcome) { state->finish(std::move(outcome)); });
    state->canceller = [weak = std::weak_ptr<Work>(work)] {
        if (auto w = weak.lock()) w->cancel();
    };
    work->start();
    return std::make_shared<ConnectRun>(state);
}

}  // namespace

std::shared_ptr<ConnectRun> MultiPathConnector::connect(std::vector<ConnectTarget> targets,
                                                        channel::DeviceIdentity identity, Options options) {
    return launch<Race>(std::move(targets), std::move(identity), std::move(options));
}

// What refreshing uses must stay valid until it returns, which can be after a cancel, since
// cancelling doesn't interrupt it.
std::shared_ptr<ConnectRun> MultiPathConnector::connect(std::vector<ConnectTarget> targets,
                                                        std::function<std::vector<ConnectTarget>()> refreshing,
                                                        channel::DeviceIdentity identity, Options options) {
    return launch<RefreshingRace>(std::move(targets), std::move(refreshing), std::move(identity), std::move(options));
}

}  // namespace qm::reach
