/*
 * Keeps the notes on a relay, reached through one kept https connection, and watches for changes
 * over sockets. An operation builds zones with their board operations and passes them to exchange,
 * which registers the zones for watching and has exchangeNow send them on the queue's thread. The
 * connection, the kept challenge and the tickets are used on that thread alone and take no lock.
 * The zones, the watch threads and sockets, the handler and the last known availability are shared
 * between threads under mutex_. Each watch thread serves a fixed slice of the zone list and
 * subscribes again when its socket fails or its slice grows.
 */
#include "kit/rendezvous/relay_note_board.h"

#include <deque>
#include <future>

#include "kit/relay/connection_failure.h"
#include "kit/relay/https_request.h"

namespace qm::rendezvous {

namespace {

constexpr std::size_t challengeAnswerLimit = 256;

// Messages of one watch socket, taken from its thread and waited for on the watch thread.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<relay::RendezvousSocket::Message> messages;

    // receive() delivers one message, so the callback asks for the next until one carries an
    // error. It holds the socket weakly, since a strong reference inside the socket's own callback
    // would keep it alive; the inbox is held strongly, so a late message still has somewhere to
    // go.
    static void pump(const std::shared_ptr<relay::RendezvousSocket>& socket, const std::shared_ptr<Inbox>& inbox) {
        socket->receive([weak = std::weak_ptr<relay::RendezvousSocket>(socket), inbox](auto message) {
            // Taken before the message is moved into the queue, after which its fields can no
            // longer be relied on.
            const bool failed = static_cast<bool>(message.error);
            {
                std::lock_guard lock(inbox->mutex);
                inbox->messages.push_back(std::move(message));
            }
            inbox->arrived.notify_all();
            if (auto socket = weak.lock(); socket && !failed) pump(socket, inbox);
        });
    }
    // The next message, or none when `wait` passed first.
    std::optional<relay::RendezvousSocket::Message> next(std::chrono::milliseconds wait) {
        // A message already queued is returned without waiting. The predicate also covers spurious
        // wake-ups.
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, wait, [this] { return !messages.empty(); })) return std::nullopt;
        auto message = std::move(messages.front());
        messages.pop_front();
        return message;
    }
};

// Runs a socket operation that answers through a callback, waiting at most `limit`.
std::error_code waitFor(const std::function<void(std::function<void(std::error_code)>)>& start,
                     std::chrono::milliseconds limit, relay::RendezvousSocket& socket) {
    // Promise and flag are shared with the callback because it may still fire after this function
    // has timed out and returned.
    auto result = std::make_shared<std::promise<std::error_code>>();
    auto future = result->get_future();
    // Exactly one side turns the flag: the callback, which then sets the value, or the timeout
    // below. A second set_value would throw.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    start([result, settled](std::error_code ec) {
        if (!settled->exchange(true)) result->set_value(ec);
    });
    if (future.wait_for(limit) == std::future_status::ready) return future.get();
    socket.cancel();
    // If the callback won the race at the last moment, its answer is set or about to be, and get()
    // returns that instead of a timeout.
    if (!settled->exchange(true)) return relay::RendezvousErrc::timedOut;
    return future.get();
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Whether the request changes notes (a second copy of it must not be applied).
bool writes(const std::vector<BoardZoneOps>& zones) {
    // Counts as a change whatever is not listed as reading, so a kind added later is treated with
    // the same care until it is named here.
    for (const auto& zone : zones)
        for (const auto& op : zone.ops)
            if (op.kind != BoardOp::Kind::all && op.kind != BoardOp::Kind::read) return true;
    return false;
}

}  // namespace

// The endpoints are built from relay_ and not from the parameter, which has been moved from;
// relay_ must therefore be declared before them in the class.
RelayNoteBoard::RelayNoteBoard(relay::RendezvousOptions relay, AccountZone accountZone)
    : relay_(std::move(relay)),
      accountZone_(std::move(accountZone)),
      boardEndpoint_(relay::relayEndpoint(relay_.baseAddress, "board")),
      challengeEndpoint_(relay::relayEndpoint(relay_.baseAddress, "board/challenge")) {
    // An address that does not parse leaves connection_ null, which challengeNow and exchangeNow
    // report as a bad address.
    if (boardEndpoint_.ok) connection_ = std::make_unique<relay::HttpsConnection>(boardEndpoint_, relay_.extraCaFile);
}

RelayNoteBoard::~RelayNoteBoard() { close(); }

void RelayNoteBoard::close() {
    // Set first, so work that is still queued gives up when its turn comes; only then is the
    // request in progress cancelled.
    closed_ = true;
    requests_.cancel();
    std::shared_ptr<relay::RendezvousSocket> proving;
    {
        // The pointer is copied out so that cancel() runs without the lock, which proveWatch also
        // needs in order to finish.
        std::lock_guard lock(mutex_);
        proving = proofSocket_;
    }
    if (proving) proving->cancel();
    // The watch threads may be blocked in challengeFromQueue, so they are joined while the queue
    // can still answer them, before it is drained.
    stopWatching();
    // The kept connection goes, on the queue's thread, behind what was posted (which gives up at
    // once now).
    queue_.post([this] {
        if (connection_) connection_->close();
    });
    queue_.drain();
}

// A transport error comes before the status, which is 0 or meaningless when no answer arrived. The
// sentences are what the caller gets to show.
RendezvousError RelayNoteBoard::failure(unsigned status, std::error_code error, std::string_view retryAfter) {
    auto out = [&] {
        if (error == relay::RendezvousErrc::badAddress)
            return RendezvousError::unavailable("The relay's address is not an https address.");
        if (error) return RendezvousError::unavailable(relay::connectionFailureSentence(error));
        switch (status) {
            case 404:
                return RendezvousError::unavailable("The relay has no note board.");
            case 503:
                return RendezvousError::unavailable("The relay's note board is not available.");
            case 429:
                return RendezvousError::unavailable("The relay asks this computer to slow down.");
            case 507:
                return RendezvousError::unavailable("The note board is full.");
            case 401:
                return RendezvousError::unavailable("The relay refused the note board's proof.");
            default:
                return RendezvousError::unavailable("The relay answered " + std::to_string(status) + ".");
        }
    }();
    // How long the relay asked to be left alone, for the caller's back-off.
    out.retryAfterSeconds = retryAfterSeconds(retryAfter);
    return out;
}

// Answers from the last outcome kept by note() and asks the relay nothing; checkAvailability is
// the one that asks.
Result<Done> RelayNoteBoard::availability() const {
    std::lock_guard lock(mutex_);
    return availability_;
}

void RelayNoteBoard::note(const Result<Done>& outcome) {
    // Only the store's own refusals say the board cannot be used; a record of ours that does not
    // open says nothing about it.
    if (!outcome && outcome.error().kind != RendezvousError::Kind::unavailable) return;
    std::lock_guard lock(mutex_);
    availability_ = outcome;
}

// Uses connection_, so it must run on the queue's thread; other threads go through
// challengeFromQueue.
Result<std::string> RelayNoteBoard::challengeNow() {
    if (!connection_) return unexpected(failure(0, relay::RendezvousErrc::badAddress));
    // A challenge asked for twice costs nothing: once more when the kept connection had ended.
    auto answer = connection_->request(challengeEndpoint_.target, "POST", {{"Cache-Control", "no-cache"}}, {},
                                       requestLimit, challengeAnswerLimit, &requests_, true);
    if (answer.error || answer.status != 200) return unexpected(failure(answer.status, answer.error, answer.retryAfter));
    // The body goes straight into the next request, so anything but a 43-character text made of
    // the characters allowed in a note name is refused here.
    if (answer.body.size() != 43 || !validBoardNoteName(answer.body)) return unexpected(RendezvousError::badRecord());
    return std::move(answer.body);
}

// Sends one request and, if the relay refuses its proof, at most one more. For example, with an
// outdated ticket: the first pass gets 401, the zones' tickets are erased, and the second pass
// fetches a new challenge and proves the zones without tickets. A second 401 is reported.
Result<RelayNoteBoard::Answers> RelayNoteBoard::exchangeNow(const std::vector<BoardZoneOps>& zones) {
    if (!connection_) return unexpected(failure(0, relay::RendezvousErrc::badAddress));
    const bool changes = writes(zones);
    // The loop needs no bound of its own, because the only continue below requires attempt to be
    // 0.
    for (int attempt = 0;; ++attempt) {
        // The challenge the last answer brought, while it is young; else one asked for.
        Result<std::string> challenge = std::string();
        // Only the first pass may use the kept challenge; the second asks for a fresh one, even
        // when the refusal brought one along.
        if (attempt == 0 && !nextChallenge_.empty() && std::chrono::steady_clock::now() - nextChallengeAt_ < keptChallenge)
            challenge = std::exchange(nextChallenge_, {});
        else
            challenge = challengeNow();
        // Emptied on both branches, so a challenge is used for at most one pass and one that grew
        // too old is dropped.
        nextChallenge_.clear();
        if (!challenge) {
            note(unexpected(challenge.error()));
            return unexpected(challenge.error());
        }
        // Worked out anew in each pass, so tickets erased after a refusal are not sent again.
        const auto tickets = ticketsFor(zones);
        const bool ticketed = std::any_of(tickets.begin(), tickets.end(), [](const auto& t) { return !t.empty(); });
        auto answer = connection_->request(boardEndpoint_.target, "POST",
                                           {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}},
                                           boardRequestBody(*challenge, zones, tickets), requestLimit, answerLimit,
                                           &requests_, true);
        // Kept whatever the status is, since a refusal can bring a challenge too. Its age is
        // counted from its arrival here.
        if (!answer.error && answer.challenge.size() == 43 && validBoardNoteName(answer.challenge)) {
            nextChallenge_ = std::move(answer.challenge);
            nextChallengeAt_ = std::chrono::steady_clock::now();
        }
        // The copy sent again was refused for its challenge: the first may have been taken. A
        // write is not sent once more.
        if (!answer.error && answer.status == 401 && answer.resent && changes) {
            // Reported as a broken connection rather than a refusal, because whether the change
            // took effect is unknown.
            const auto error = failure(0, std::make_error_code(std::errc::connection_reset));
            note(unexpected(error));
            return unexpected(error);
        }
        // Tickets refused (expired, or from a relay whose keys are not these), or not read at all
        // (a relay that takes none): these zones are proved again.
        if (ticketed && !answer.error && (answer.status == 401 || answer.status == 400))
            for (const auto& zone : zones) tickets_.erase(zone.zone.id());
        // A challenge that expired on the way (or one from before the relay started again) is
        // asked for once more, and so is a request whose tickets were refused.
        if (!answer.error && (answer.status == 401 || (answer.status == 400 && ticketed)) && attempt == 0) continue;
        if (answer.error || answer.status != 200) {
            const auto error = failure(answer.status, answer.error, answer.retryAfter);
            note(unexpected(error));
            return unexpected(error);
        }
        // A 200 shows that the board is usable, so this is noted before the body is parsed; a body
        // that does not parse is a bad record and leaves the availability alone.
        note(Done{});
        BoardTickets given;
        auto parsed = parseBoardAnswer(answer.body, zones, &given);
        if (!parsed) return unexpected(RendezvousError::badRecord());
        keepTickets(zones, given);
        return std::move(*parsed);
    }
}

// The result runs parallel to zones, with an empty text where no ticket is held. Outdated tickets
// met on the way are dropped.
std::vector<std::string> RelayNoteBoard::ticketsFor(const std::vector<BoardZoneOps>& zones) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> out(zones.size());
    for (std::size_t z = 0; z < zones.size(); ++z) {
        const auto held = tickets_.find(zones[z].zone.id());
        if (held == tickets_.end()) continue;
        if (now < held->second.until) out[z] = held->second.text;
        else tickets_.erase(held);
    }
    return out;
}

void RelayNoteBoard::keepTickets(const std::vector<BoardZoneOps>& zones, const BoardTickets& given) {
    const auto now = std::chrono::steady_clock::now();
    // Clears out tickets of zones that are no longer asked about, which ticketsFor would never
    // come across.
    std::erase_if(tickets_, [now](const auto& held) { return held.second.until <= now; });
    // A lifetime no longer than the margin would leave a ticket that is outdated as soon as it is
    // stored.
    if (given.seconds <= ticketMargin) return;
    // The margin makes a ticket end here before it ends at the relay. If the margin were 30
    // seconds, a ticket given for 300 would be used for 270.
    const auto until = now + given.seconds - ticketMargin;
    // z is the zone's place in the request, so zones must be the same list the answer was parsed
    // against.
    for (const auto& [z, text] : given.tickets) tickets_[zones[z].zone.id()] = {text, until};
}

// Adds zones not seen before to the watched list. Zones are only ever appended, so the group a
// zone falls into does not change.
void RelayNoteBoard::use(const std::vector<BoardZoneOps>& zones) {
    std::vector<std::shared_ptr<relay::RendezvousSocket>> restart;
    {
        std::lock_guard lock(mutex_);
        for (const auto& zone : zones) {
            if (std::find(zones_.begin(), zones_.end(), zone.zone) != zones_.end()) continue;
            zones_.push_back(zone.zone);
            // The watch that takes the new zone subscribes again, with it.
            const auto group = (zones_.size() - 1) / boardZonesPerWatch;
            // The new zone's index decides its group: with 8 zones per watch, the ninth has index
            // 8 and falls into group 1. A group without a socket has nothing to restart and picks
            // the zone up when it next subscribes.
            if (group < watchSockets_.size() && watchSockets_[group]) restart.push_back(watchSockets_[group]);
        }
        startWatchers();
    }
    // Reaches watch threads that wait for their first zone or sit in a retry pause.
    wake_.notify_all();
    // Cancelling makes the pending receive fail, which sends watchLoop round to subscribe with its
    // larger slice. It is done outside the lock because that thread needs the lock to go on.
    for (auto& socket : restart) socket->cancel();
}

// The caller holds mutex_. Calling it again is harmless: only the threads still lacking are
// started.
void RelayNoteBoard::startWatchers() {
    if (!watching_ || stopping_) return;
    // Rounds up: with 8 zones per watch, 9 zones give (9 + 7) / 8 = 2 threads. With no zones there
    // is still one thread, which waits for the first.
    const auto groups = std::max<std::size_t>(1, (zones_.size() + boardZonesPerWatch - 1) / boardZonesPerWatch);
    while (watchThreads_.size() < groups) {
        const auto group = watchThreads_.size();
        // The slots must exist before the thread starts, since watchLoop stores its socket at its
        // own index.
        watchSockets_.resize(groups);
        watchThreads_.emplace_back([this, group] { watchLoop(group); });
    }
}

// The caller holds mutex_. Both ends are clamped, so a group past the end is empty: with 9 zones
// and 8 per watch, group 1 covers index 8 and group 2 covers nothing.
std::vector<BoardZone> RelayNoteBoard::watchedBy(std::size_t group) const {
    const auto from = std::min(zones_.size(), group * boardZonesPerWatch);
    const auto to = std::min(zones_.size(), from + boardZonesPerWatch);
    return {zones_.begin() + static_cast<long>(from), zones_.begin() + static_cast<long>(to)};
}

// Runs work on the queue's thread and resumes the caller with its result. closed_ is looked at
// before posting and again when the turn comes, because close() may happen in between.
template <class T>
runtime::Task<Result<T>> RelayNoteBoard::onQueue(std::function<Result<T>()> work) {
    // Named awaiters: temporaries inside a co_await expression are not safe with every compiler.
    if (closed_) co_return unexpected(RendezvousError::unavailable("The request was given up."));
    std::function<void(std::function<void(Result<T>)>)> start = [this, work = std::move(work)](auto reply) {
        queue_.post([this, work, reply] {
            if (closed_) reply(unexpected(RendezvousError::unavailable("The request was given up.")));
            else reply(work());
        });
    };
    auto awaiter = runtime::awaitCallback<Result<T>>(std::move(start));
    auto answer = co_await awaiter;
    if (!answer) co_return unexpected(RendezvousError::unavailable("The request was given up."));
    co_return std::move(*answer);
}

runtime::Task<Result<RelayNoteBoard::Answers>> RelayNoteBoard::exchange(std::vector<BoardZoneOps> zones) {
    // Registered before the request goes out, so the zones are watched even when the request
    // fails.
    use(zones);
    // The work is stored in a std::function and copied on its way to the queue; sharing the list
    // avoids copying the notes each time.
    auto shared = std::make_shared<const std::vector<BoardZoneOps>>(std::move(zones));
    auto task = onQueue<Answers>([this, shared] { return exchangeNow(*shared); });
    co_return co_await std::move(task);
}

// Wraps a single operation, whose answer is then found at zone 0, operation 0.
std::vector<BoardZoneOps> RelayNoteBoard::one(BoardZone zone, BoardOp op) {
    std::vector<BoardZoneOps> zones;
    zones.push_back({std::move(zone), {std::move(op)}});
    return zones;
}

// Evaluated at each call, so the key source may have none at first and give one later.
Result<BoardZone> RelayNoteBoard::accountZone() {
    auto secret = accountZone_ ? accountZone_() : unexpected(RendezvousError::unavailable("No account board key."));
    if (!secret) return unexpected(secret.error());
    return BoardZone::of(*secret);
}

runtime::Task<Result<Done>> RelayNoteBoard::checkAvailability() {
    // Asking for a challenge is enough to learn whether the relay has a board, and it needs no
    // key.
    auto task = onQueue<Done>([this]() -> Result<Done> {
        auto challenge = challengeNow();
        Result<Done> outcome = challenge ? Result<Done>(Done{}) : Result<Done>(unexpected(challenge.error()));
        note(outcome);
        return outcome;
    });
    co_return co_await std::move(task);
}

// All notes are sealed before the first request, so a sealing failure sends nothing.
runtime::Task<Result<Done>> RelayNoteBoard::publish(Presence presence, std::vector<PresenceSecret> secrets) {
    std::vector<BoardZoneOps> zones;
    for (const auto& secret : secrets) {
        auto sealed = secret.seal(presence, presenceKind);
        if (!sealed) co_return unexpected(sealed.error());
        zones.push_back({BoardZone::of(secret), {BoardOp::write({{secret.recordName(presenceKind), std::move(*sealed)}})}});
    }
    // As few requests as the relay takes: all phones at once up to its limit.
    for (std::size_t at = 0; at < zones.size(); at += boardZonesPerRequest) {
        // With a limit of 10, 23 secrets go out as 10, 10 and 3. If a later request fails, the
        // earlier ones stay published.
        const auto end = std::min(zones.size(), at + boardZonesPerRequest);
        auto task = exchange({zones.begin() + static_cast<long>(at), zones.begin() + static_cast<long>(end)});
        auto answer = co_await std::move(task);
        if (!answer) co_return unexpected(answer.error());
    }
    co_return Done{};
}

runtime::Task<Result<std::optional<Presence>>> RelayNoteBoard::presence(PresenceSecret secret) {
    const auto name = secret.recordName(presenceKind);
    auto task = exchange(one(BoardZone::of(secret), BoardOp::read({name})));
    auto answer = co_await std::move(task);
    if (!answer) co_return unexpected(answer.error());
    const auto& notes = answer->at(0).at(0).notes;
    const auto found = notes.find(name);
    // The relay answered but has no such note, which differs from a failure: the caller gets an
    // empty optional.
    if (found == notes.end()) co_return std::optional<Presence>{};
    auto opened = secret.open<Presence>(found->second, presenceKind);
    if (!opened) co_return unexpected(RendezvousError::badRecord());
    co_return std::optional<Presence>(std::move(*opened));
}

runtime::Task<Result<Done>> RelayNoteBoard::knock(Knock knock, PresenceSecret secret) {
    auto sealed = secret.seal(knock, knockKind);
    if (!sealed) co_return unexpected(sealed.error());
    auto task = exchange(one(BoardZone::of(secret), BoardOp::write({{secret.recordName(knockKind), std::move(*sealed)}})));
    auto answer = co_await std::move(task);
    if (!answer) co_return unexpected(answer.error());
    co_return Done{};
}

runtime::Task<Result<std::vector<std::pair<PresenceSecret, Knock>>>> RelayNoteBoard::knocks(
    std::vector<PresenceSecret> secrets) {
    std::vector<std::pair<PresenceSecret, Knock>> out;
    for (std::size_t at = 0; at < secrets.size(); at += boardZonesPerRequest) {
        // Batches as in publish. A failed request fails the whole call, and knocks found in
        // earlier batches are not returned.
        const auto end = std::min(secrets.size(), at + boardZonesPerRequest);
        std::vector<BoardZoneOps> zones;
        for (auto i = at; i < end; ++i)
            zones.push_back({BoardZone::of(secrets[i]), {BoardOp::read({secrets[i].recordName(knockKind)})}});
        auto task = exchange(std::move(zones));
        auto answer = co_await std::move(task);
        if (!answer) co_return unexpected(answer.error());
        for (auto i = at; i < end; ++i) {
            // Answers are counted from the start of the batch: with at = 10, the secret at 12 has
            // its answer at 2.
            const auto& notes = answer->at(i - at).at(0).notes;
            const auto found = notes.find(secrets[i].recordName(knockKind));
            if (found == notes.end()) continue;
            // Notes that do not open under the secret are not this phone's: skipped.
            if (auto opened = secrets[i].open<Knock>(found->second, knockKind))
                out.emplace_back(secrets[i], std::move(*opened));
        }
    }
    co_return out;
}

// Reads the account's zone alone. Presence and knock notes lie in the zones of their secrets and
// do not appear here.
runtime::Task<Result<std::map<std::string, Bytes>>> RelayNoteBoard::allNotes() {
    auto zone = accountZone();
    if (!zone) co_return unexpected(zone.error());
    auto task = exchange(one(std::move(*zone), BoardOp::all()));
    auto answer = co_await std::move(task);
    if (!answer) co_return unexpected(answer.error());
    co_return std::move(answer->at(0).at(0).notes);
}

runtime::Task<Result<Done>> RelayNoteBoard::write(std::map<std::string, Bytes> notes) {
    // Nothing to write succeeds without a key or a request. After that, one bad name or oversized
    // note refuses the whole map before anything is sent.
    if (notes.empty()) co_return Done{};
    for (const auto& [name, note] : notes)
        if (!validBoardNoteName(name) || note.size() > boardNoteLimit) co_return unexpected(RendezvousError::badRecord());
    auto zone = accountZone();
    if (!zone) co_return unexpected(zone.error());
    auto task = exchange(one(std::move(*zone), BoardOp::write(std::move(notes))));
    auto answer = co_await std::move(task);
    if (!answer) co_return unexpected(answer.error());
    co_return Done{};
}

runtime::Task<Result<bool>> RelayNoteBoard::create(std::string name, Bytes note) {
    if (!validBoardNoteName(name) || note.size() > boardNoteLimit) co_return unexpected(RendezvousError::badRecord());
    auto zone = accountZone();
    if (!zone) co_return unexpected(zone.error());
    auto task = exchange(one(std::move(*zone), BoardOp::create(std::move(name), std::move(note))));
    auto answer = co_await std::move(task);
    if (!answer) co_return unexpected(answer.error());
    const auto& created = answer->at(0).at(0).created;
    // An answer that does not say whether the note was created cannot be turned into true or
    // false, so it is a bad record.
    if (!created) co_return unexpected(RendezvousError::badRecord());
    co_return *created;
}

runtime::Task<Result<Done>> RelayNoteBoard::remove(std::vector<std::string> names) {
    if (names.empty()) co_return Done{};
    // Checked before the account key is asked for, so a bad name is reported as such even without
    // a key.
    for (const auto& name : names)
        if (!validBoardNoteName(name)) co_return unexpected(RendezvousError::badRecord());
    auto zone = accountZone();
    if (!zone) co_return unexpected(zone.error());
    auto task = exchange(one(std::move(*zone), BoardOp::remove(std::move(names))));
    auto answer = co_await std::move(task);
    if (!answer) co_return unexpected(answer.error());
    co_return Done{};
}

runtime::Task<Result<Done>> RelayNoteBoard::removeRendezvousNotes(PresenceSecret secret) {
    // Both notes go in one operation on the secret's own zone, so no account key is needed.
    auto task = exchange(
        one(BoardZone::of(secret), BoardOp::remove({secret.recordName(presenceKind), secret.recordName(knockKind)})));
    auto answer = co_await std::move(task);
    if (!answer) co_return unexpected(answer.error());
    co_return Done{};
}

// Blocks the calling thread until the queue has answered. It must not be called on the queue's
// thread, which would wait for itself; subscribe() takes onQueue to tell the two cases apart.
Result<std::string> RelayNoteBoard::challengeFromQueue() {
    auto result = std::make_shared<std::promise<Result<std::string>>>();
    auto future = result->get_future();
    queue_.post([this, result] {
        result->set_value(closed_ ? Result<std::string>(unexpected(RendezvousError::unavailable("The request was given up.")))
                                  : challengeNow());
    });
    return future.get();
}

Result<Done> RelayNoteBoard::subscribe(relay::RendezvousSocket& socket, const std::vector<BoardZone>& zones,
                                       bool onQueue) {
    // Connecting comes before the challenge, so the time the connection takes does not use up the
    // challenge's life. Each socket step has its own time limit, and the first failure ends the
    // attempt.
    if (auto ec = waitFor([&](auto done) { socket.connect(std::move(done)); }, requestLimit, socket))
        return unexpected(failure(0, ec));
    // The challenge comes over the board's kept connection, which the queue's thread uses.
    auto challenge = onQueue ? challengeNow() : challengeFromQueue();
    if (!challenge) return unexpected(challenge.error());
    if (auto ec = waitFor([&](auto done) { socket.send(bytesOf(boardWatchBody(*challenge, zones)), std::move(done)); },
                       requestLimit, socket))
        return unexpected(failure(0, ec));
    if (auto ec = waitFor([&](auto done) { socket.expect("ok", std::move(done)); }, requestLimit, socket))
        return unexpected(RendezvousError::unavailable("The relay refused the note board's watch."));
    return Done{};
}

runtime::Task<Result<Done>> RelayNoteBoard::proveWatch() {
    auto zone = accountZone();
    if (!zone) co_return unexpected(zone.error());
    auto task = onQueue<Done>([this, zone = std::move(*zone)] {
        auto socket = std::make_shared<relay::RendezvousSocket>("board/watch", "", std::nullopt, false, relay_);
        {
            // The socket is kept first and closed_ read afterwards, while close() sets closed_
            // first and reads the socket afterwards. Whichever way the two overlap, at least one
            // of them cancels.
            std::lock_guard lock(mutex_);
            proofSocket_ = socket;
        }
        // A close() that came before the socket was kept cancels it here.
        if (closed_) socket->cancel();
        // This already runs on the queue's thread, hence true: the challenge is fetched directly.
        auto outcome = subscribe(*socket, {zone}, true);
        // The relay's "ok" was all that was wanted; the socket is not kept as a watch.
        socket->cancel();
        {
            std::lock_guard lock(mutex_);
            proofSocket_.reset();
        }
        note(outcome);
        return outcome;
    });
    co_return co_await std::move(task);
}

Result<Done> RelayNoteBoard::subscribeToChanges(std::function<void()> onChange) {
    if (closed_) return unexpected(RendezvousError::unavailable("The request was given up."));
    if (!relay::relayEndpoint(relay_.baseAddress, "board/watch").ok)
        return unexpected(failure(0, relay::RendezvousErrc::badAddress));
    // The old threads must be gone before stopping_ is cleared below, or one of them could miss
    // the stop and run on.
    stopWatching();
    {
        std::lock_guard lock(mutex_);
        onChange_ = std::move(onChange);
        watching_ = true;
        stopping_ = false;
    }
    // The account's zone is watched from the start; the pairings' zones as they come into use,
    // each watch taking as many as the relay lets one take.
    if (auto zone = accountZone()) use({{std::move(*zone), {}}});
    std::lock_guard lock(mutex_);
    // Needed when there is no account key, since use() was then not called. Zones used earlier are
    // still in the list and are watched again.
    startWatchers();
    return Done{};
}

// Joins the watch threads, which also run the handler, so it must not be called from the handler.
void RelayNoteBoard::stopWatching() {
    std::vector<std::shared_ptr<relay::RendezvousSocket>> sockets;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Sockets are copied and threads moved out so that cancelling and joining happen without
        // the lock, which watchLoop takes on its way out.
        sockets = watchSockets_;
        threads = std::move(watchThreads_);
        watchThreads_.clear();
    }
    wake_.notify_all();
    for (auto& socket : sockets)
        if (socket) socket->cancel();
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    // The sockets are cleared only now because a thread that is ending still resets its own slot.
    std::lock_guard lock(mutex_);
    watching_ = false;
    watchSockets_.clear();
}

// One watch thread: wait for zones, subscribe, pass changes on until the socket fails, then start
// over. Each round uses a new socket.
void RelayNoteBoard::watchLoop(std::size_t group) {
    auto retry = std::chrono::duration_cast<std::chrono::milliseconds>(watchRetryFirst);
    for (;;) {
        std::vector<BoardZone> zones;
        auto socket = std::make_shared<relay::RendezvousSocket>("board/watch", "", std::nullopt, false, relay_);
        {
            std::unique_lock lock(mutex_);
            // A watch with no zones yet waits for its first.
            wake_.wait(lock, [&] { return stopping_ || !watchedBy(group).empty(); });
            // The stop is checked under the same lock that stores the socket. So either this
            // thread sees the stop, or stopWatching finds the socket and cancels it.
            if (stopping_) return;
            // Kept to compare with the slice later, which shows whether zones were added
            // meanwhile.
            zones = watchedBy(group);
            watchSockets_[group] = socket;
        }
        // Done without the lock, since it may take as long as several time limits and operations
        // need the lock in use().
        const auto subscribed = subscribe(*socket, zones, false);
        note(subscribed);
        if (subscribed) {
            retry = std::chrono::duration_cast<std::chrono::milliseconds>(watchRetryFirst);
            auto inbox = std::make_shared<Inbox>();
            Inbox::pump(socket, inbox);
            for (bool lost = false; !lost;) {
                // The hour is no deadline: when it passes, the loop simply waits again. Errors and
                // cancels arrive as messages.
                auto message = inbox->next(std::chrono::hours(1));
                if (!message) continue;
                if (message->error) break;
                if (!changedZone(std::string_view(reinterpret_cast<const char*>(message->bytes.data()),
                                                  message->bytes.size())))
                    continue;
                // A burst of changes (a publication to every phone) is told once.
                while (auto more = inbox->next(changeBurst)) {
                    // An error during the burst ends the loop only after the change has been told.
                    // Each further message starts the quiet period anew.
                    if ((lost = static_cast<bool>(more->error))) break;
                }
                // The handler is copied under the lock and called outside it, so it can itself
                // call methods that take mutex_, such as availability().
                std::function<void()> told;
                {
                    std::lock_guard lock(mutex_);
                    told = onChange_;
                }
                if (told) told();
            }
        }
        socket->cancel();
        std::unique_lock lock(mutex_);
        watchSockets_[group].reset();
        if (stopping_) return;
        // The slice grew, which is why use() cancelled the socket: subscribe again without a
        // pause.
        if (watchedBy(group) != zones) continue;
        // A lost or refused watch is placed again after a pause that grows with each failure.
        wake_.wait_for(lock, retry, [&] { return stopping_ || watchedBy(group) != zones; });
        // Doubles after the pause, up to the cap: from 1 second with a cap of 60, the pauses are
        // 1, 2, 4, 8, 16, 32 and then 60. A watch that had been placed and was lost starts again
        // from the first pause.
        if (!subscribed) retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::milliseconds>(watchRetryLast));
    }
}

}  // namespace qm::rendezvous
