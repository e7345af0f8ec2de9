// Rounds, reporting and the catch-up wait; the served and the calling side of letters.
#include "host/linking/grant_exchange/grant_exchange.h"

#include "kit/grants/grant_book.h"

#include <algorithm>

namespace qm::host {

// Timers, posted tasks and socket callbacks hold this token weakly and reach the exchange only
// after a successful lock. A callback that comes after the destructor finds the token gone and
// returns without touching the dead object.
struct GrantExchange::Alive {
    GrantExchange* exchange;
};


GrantExchange::GrantExchange(runtime::Executor& executor, Options options)
    : executor_(executor), options_(options), alive_(std::make_shared<Alive>(Alive{this})) {}

// The token goes before the listener, so whatever the closing listener still sets off can't find
// the exchange any more.
GrantExchange::~GrantExchange() {
    timer_.cancel();
    alive_.reset();
    stopListening();
}

coding::Date GrantExchange::wallNow() const { return coding::Date::fromSystemClock(executor_.wallNow()); }

// 0 while there is no listener.
std::uint16_t GrantExchange::listeningPort() const { return listener_ ? listener_->port() : 0; }

void GrantExchange::start(grants::GrantCourier given, std::weak_ptr<GrantNetworkView> network,
                          const crypto::SecretKey32& signer) {
    courier = std::move(given);
    network_ = std::move(network);
    signer_ = signer;
    // These snapshots are the baseline for reportChanges: the first round reports only what
    // differs from the courier as it was handed in.
    lastSaved_ = courier->saved();
    lastAccess_ = courier->access();
    lastSuspended_ = courier->suspended();

    scheduleTick();
    round();
}

// Each tick arms the next one before its round runs. The cancel keeps a single timer pending, also
// when start is called again.
void GrantExchange::scheduleTick() {
    timer_.cancel();
    timer_ = executor_.postAfter(options_.roundInterval, [weak = std::weak_ptr<Alive>(alive_)] {
        auto alive = weak.lock();
        if (!alive) return;
        alive->exchange->scheduleTick();
        alive->exchange->round();
    });
}

// During an exchange a request only sets a flag, so ten requests made meanwhile give one more
// round, not ten.
void GrantExchange::requestRound() {
    if (calling_) again_ = true;
    else round();
}

// Brings the courier up to date, then the listener, then the courier's list of peers, and only
// then posts the letters. Without a daemon it ends at the second step with the listener closed.
void GrantExchange::round() {
    if (!courier) return;
    const auto now = executor_.now();
    // A long gap means that rounds did not run. With the defaults (a round each 60 s, limit 150 s)
    // a gap of 120 s passes and one of 180 s marks the courier out of touch. The first round has
    // no earlier tick and skips this.
    if (lastTick_ && now - *lastTick_ > options_.lostTouchAfter) {
        courier->lostTouch();
        reportChanges();
    }
    lastTick_ = now;

    courier->name = name ? name() : std::string("Mac");
    courier->addresses = addresses ? addresses() : std::vector<std::string>{};
    courier->meshCandidates = meshCandidates ? meshCandidates() : std::vector<std::string>{};
    courier->refresh(wallNow());
    reportChanges();
    // reportChanges may have run the owner's onChange, and the owner is free to clear the courier
    // there.
    if (!courier) return;

    auto network = network_.lock();
    const auto daemon = network && network->daemon ? network->daemon() : std::nullopt;
    if (!daemon) {
        stopListening();
        return;
    }
    // Also binds again after a failed open or a listener that broke down, since both leave
    // `listener_` empty.
    if (boundAddress_ != daemon->overlayIPv4 || !listener_) listen(daemon->overlayIPv4, daemon->interface);

    std::vector<mesh::MeshPeer> peers = network->linkedComputers ? network->linkedComputers() : std::vector<mesh::MeshPeer>{};
    // `linked` stays limited to the direct links, `all` adds the members. With links A, B and
    // members B, C the letters go to A, B, C: the insert fails for the second B, which would
    // otherwise get two exchanges at once.
    std::set<coding::Bytes> linked;
    for (const auto& peer : peers) linked.insert(peer.publicKey);
    std::set<coding::Bytes> all = linked;
    if (network->memberComputers) {
        for (auto& peer : network->memberComputers()) {
            if (all.insert(peer.publicKey).second) peers.push_back(std::move(peer));
        }
    }
    courier->setPeers(all, linked, wallNow());
    reportChanges();

    // The running exchange keeps the peer list it started with; the courier already has the new
    // sets, and the next round writes to the new peers.
    if (calling_) {
        again_ = true;
        return;
    }
    // Set before the task is posted, so a request that arrives before the task runs is folded into
    // `again_`.
    calling_ = true;
    executor_.post([weak = std::weak_ptr<Alive>(alive_), peers = std::move(peers)]() mutable {
        if (auto alive = weak.lock()) alive->exchange->exchangeAll(std::move(peers));
    });
}

// Starts all peers side by side and counts them down. The count begins at the full number because
// `ended` can run inside the loop: with three peers, a first one that fails at once leaves 2, not
// 0. An empty list has no callback to wait for and must finish here, or `calling_` would stay set.
void GrantExchange::exchangeAll(std::vector<mesh::MeshPeer> peers) {
    if (peers.empty()) return finishExchange();
    auto remaining = std::make_shared<std::size_t>(peers.size());
    std::weak_ptr<Alive> weak = alive_;
    for (const auto& peer : peers) {
        exchange(peer.publicKey, mesh::MeshConfig::overlayAddress(peer.publicKey), 0, [weak, remaining] {
            if (--*remaining != 0) return;
            if (auto alive = weak.lock()) alive->exchange->finishExchange();
        });
    }
}

std::optional<coding::Bytes> GrantExchange::ownNetworkKey() const {
    auto network = network_.lock();
    if (!network || !network->daemon) return std::nullopt;
    const auto daemon = network->daemon();
    if (!daemon) return std::nullopt;
    auto key = grants::GrantBook::fromHex(daemon->publicKey);
    if (!key || key->empty()) return std::nullopt;
    return key;
}

// One letter and its answer, repeated while there is news. Every path has to call `ended` exactly
// once: a missed call leaves `calling_` true, and from then on rounds would only set `again_`.
void GrantExchange::exchange(coding::Bytes peer, std::string address, int lettersSent, std::function<void()> ended) {
    const auto myKey = ownNetworkKey();
    auto network = network_.lock();
    const auto daemon = network && network->daemon ? network->daemon() : std::nullopt;
    if (!signer_ || !myKey || !daemon || !courier) return ended();
    const auto letter = courier->letter(peer, wallNow());
    auto sealed = grants::GrantCourier::seal(letter, peer, signer_->view());
    if (!sealed) return ended();
    std::weak_ptr<Alive> weak = alive_;
    sendLetter(executor_, address, options_.port, daemon->overlayIPv4, std::move(*sealed), options_.connectionDeadline,
               [weak, peer, address, lettersSent, ended, myKey = *myKey](LetterResult answer) {
                   auto alive = weak.lock();
                   if (!alive) return ended();
                   GrantExchange& self = *alive->exchange;
                   if (!answer) return ended();
                   // Opened with the network key read when the letter went out, even if the daemon
                   // reports another one by now.
                   auto reply = grants::GrantCourier::open(*answer, myKey, self.wallNow());
                   if (!reply) return ended();
                   if (self.courier) {
                       self.courier->settle(*reply, peer, self.wallNow());
                       self.reportChanges();
                   }
                   const int sent = lettersSent + 1;
                   // With a limit of 3, `sent` is 1, 2 and 3 after the successive answers, so the
                   // third ends the exchange even if news is left. That waits for a later round.
                   if (!self.courier || !self.courier->hasNews(peer) || sent >= self.options_.lettersPerPeer) {
                       return ended();
                   }
                   self.exchange(peer, address, sent, ended);
               });
}

// The order matters: `calling_` must be false for round to start an exchange, and keepOwners comes
// before the test of `again_` because it may set it.
void GrantExchange::finishExchange() {
    calling_ = false;
    keepOwners();
    if (onRound) onRound();
    if (again_) {
        again_ = false;
        round();
    }
}

// A change made here happened after this round's letters, so it asks for another round to carry
// it. Once nothing changes, the chain of rounds ends.
void GrantExchange::keepOwners() {
    if (!signer_ || !courier) return;
    int changes = 0;
    const auto now = wallNow();
    if (courier->foundIfNoneExists(now)) ++changes;
    if (auto kept = courier->keepLinkedMacsOwners(signer_->view(), now)) changes += *kept;
    reportChanges();
    if (changes > 0) again_ = true;
}

void GrantExchange::reportChanges() {
    if (!courier) return;
    auto saved = courier->saved();
    auto access = courier->access();
    auto suspended = courier->suspended();
    // Waiters are released before the comparison, as being in touch again need not change any of
    // the three reported values.
    if (courier->inTouch()) resumeCatchUps();
    if (lastSaved_ && *lastSaved_ == saved && lastAccess_ == access && lastSuspended_ == suspended) return;
    // Stored before onChange runs, so a reportChanges called from within the callback finds
    // nothing new and doesn't call it again.
    lastSaved_ = std::move(saved);
    lastAccess_ = std::move(access);
    lastSuspended_ = std::move(suspended);
    if (onChange) onChange();
}

void GrantExchange::resumeCatchUps() {
    // The list is emptied first: a waiter may call catchUp again, and its new entry must not land
    // in the list being walked.
    auto waiters = std::move(catchUpWaiters_);
    catchUpWaiters_.clear();
    for (auto& waiter : waiters) waiter();
}

void GrantExchange::refresh() {
    if (courier) {
        courier->lostTouch();
        reportChanges();
    }
    requestRound();
}

void GrantExchange::catchUp(std::chrono::milliseconds timeout, std::function<void()> resumed) {
    if (!courier || courier->inTouch()) return resumed();
    // The waiter must cancel a timer that is armed only after the waiter is stored, so both share
    // this handle.
    auto timer = std::make_shared<runtime::TimerHandle>();
    catchUpWaiters_.push_back([timer, resumed = std::move(resumed)] {
        timer->cancel();
        resumed();
    });
    *timer = executor_.postAfter(timeout, [weak = std::weak_ptr<Alive>(alive_)] {
        if (auto alive = weak.lock()) alive->exchange->resumeCatchUps();
    });
    // Last on purpose: the round may release the waiter at once, and the timer it cancels has to
    // be armed by then.
    requestRound();
}

// ---- The listener ----

void GrantExchange::listen(const std::string& address, const std::string& device) {
    // The old listener goes first. If opening the new one fails, both members stay empty and the
    // next round tries again.
    stopListening();
    LetterListener::Options options;
    options.address = address;
    options.port = options_.port;
    options.device = options_.bindToInterface ? device : std::string();
    options.maxConnections = options_.maxConnections;
    std::weak_ptr<Alive> weak = alive_;
    listener_ = LetterListener::open(
        executor_, options,
        [weak](std::string remote, std::shared_ptr<LetterConnection> connection) {
            if (auto alive = weak.lock()) alive->exchange->accept(remote, std::move(connection));
            else connection->cancel();
        },
        [weak] {
            // The next round binds again; the address stays what it was.
            if (auto alive = weak.lock()) alive->exchange->listener_.reset();
        });
    if (listener_) boundAddress_ = address;
}

void GrantExchange::stopListening() {
    listener_.reset();
    boundAddress_.reset();
}

// Identifies a sender by its address alone: each peer's overlay address is derived from its key
// and compared with the remote one. The same key listed twice is no conflict.
std::optional<coding::Bytes> GrantExchange::peerKey(const std::string& remote) const {
    auto network = network_.lock();
    if (!network || !network->peers) return std::nullopt;
    std::optional<coding::Bytes> found;
    for (const auto& peer : network->peers()) {
        if (mesh::MeshConfig::overlayAddress(peer.publicKey) != remote) continue;
        if (found && *found != peer.publicKey) return std::nullopt;  // two peers share the address
        found = peer.publicKey;
    }
    return found;
}

// A sender that can't be matched to one peer is dropped before anything is read.
void GrantExchange::accept(const std::string& remote, std::shared_ptr<LetterConnection> connection) {
    auto key = peerKey(remote);
    if (!key) return connection->cancel();
    serve(std::move(connection), std::move(*key));
}

// The answering side: one letter in, one sealed answer out. The callbacks hold the connection,
// which keeps it open between the steps; each failure cancels it without an answer.
void GrantExchange::serve(std::shared_ptr<LetterConnection> connection, coding::Bytes peer) {
    const auto myKey = ownNetworkKey();
    if (!signer_ || !myKey) return connection->cancel();
    std::weak_ptr<Alive> weak = alive_;
    connection->readFrame(options_.connectionDeadline, [weak, connection, peer, myKey = *myKey](LetterResult body) {
        auto alive = weak.lock();
        if (!alive || !body) return connection->cancel();
        GrantExchange& self = *alive->exchange;
        auto letter = grants::GrantCourier::open(*body, myKey, self.wallNow());
        if (!letter || !self.courier || !self.signer_) return connection->cancel();
        auto answer = self.courier->receive(*letter, peer, self.wallNow());
        self.reportChanges();
        if (!answer || !self.courier) return connection->cancel();
        auto sealed = grants::GrantCourier::seal(*answer, peer, self.signer_->view());
        if (!sealed) return connection->cancel();
        // onRound runs whether or not the answer was written, since the letter itself has been
        // applied by now.
        connection->writeFrame(std::move(*sealed), self.options_.connectionDeadline, [weak, connection](bool) {
            if (auto alive = weak.lock()) {
                if (alive->exchange->onRound) alive->exchange->onRound();
            }
            connection->cancel();
        });
    });
}

}  // namespace qm::host
