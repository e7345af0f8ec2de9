// The person's note board on the relay service (the role of the cloud note board): presence and
// knock notes of a pairing live in the zone of that pairing's presence secret, where the phone
// reaches them with the same secret; the account network's notes (`NoteBoard`) live in the zone
// of the account's board key, which the person's computers share. The relay sees zone ids and
// sealed notes only (board_zone.h has the format).
//
// Requests run one at a time on a serial queue of the board's own ("rendezvous.socket"), each
// within `requestLimit`, on one connection to the relay kept from one request to the next
// (relay::HttpsConnection), under the challenge the relay's last answer brought while it is young
// (one round trip instead of two); operations may be awaited from any task and resume on its
// executor. A request whose kept connection the relay ended as it went out is sent once more,
// as it was, on a new connection: its challenge is good once, so the relay never applies it
// twice; a write whose second copy the relay refuses for its challenge may have been taken the
// first time and is not sent a third time (the caller hears that the connection broke off).
// A zone that the relay gave a ticket for goes with the ticket instead of a proof
// until the ticket's time is nearly out or the relay refuses it, and is then proved again.
// The watch (subscribeToChanges) holds WebSockets to the relay for every zone the board has used,
// each on a thread of its own for as many zones as the relay lets one watch take (a computer with
// hundreds of phones holds several), reconnecting after a loss (2 s, doubling up to 60 s) and
// again when a new zone comes into its share. availability() is what the last request or watch
// found.
// Thread-safe: the zones and the availability sit behind a mutex held only to read or write them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/relay/https_request.h"
#include "kit/relay/rendezvous_socket.h"
#include "kit/rendezvous/board_zone.h"
#include "kit/rendezvous/shared_note_board.h"
#include "kit/runtime/serial_queue.h"

namespace qm::rendezvous {

class RelayNoteBoard final : public SharedNoteBoard {
public:
    static constexpr auto requestLimit = std::chrono::seconds(8);
    static constexpr std::size_t answerLimit = 8u << 20;
    static constexpr auto watchRetryFirst = std::chrono::seconds(2);
    static constexpr auto watchRetryLast = std::chrono::seconds(60);
    // Changes heard within this long of the first are told as one.
    static constexpr auto changeBurst = std::chrono::milliseconds(200);
    // An answer's challenge serves the next request for this long (the relay's last 60 s).
    static constexpr auto keptChallenge = std::chrono::seconds(40);
    // A zone's ticket is used until this long before the time the relay gave it (a request's
    // way there, and the clocks of relays behind one balancer, which may differ a little).
    static constexpr auto ticketMargin = std::chrono::seconds(30);

    // The account's board key: the one kept (made and kept on first use), or the store's failure.
    using AccountZone = std::function<Result<PresenceSecret>()>;

    RelayNoteBoard(relay::RendezvousOptions relay, AccountZone accountZone);
    ~RelayNoteBoard() override;
    RelayNoteBoard(const RelayNoteBoard&) = delete;
    RelayNoteBoard& operator=(const RelayNoteBoard&) = delete;

    Result<Done> availability() const override;
    runtime::Task<Result<Done>> checkAvailability() override;
    bool reachesPhones() const override { return true; }

    runtime::Task<Result<Done>> publish(Presence presence, std::vector<PresenceSecret> secrets) override;
    runtime::Task<Result<std::optional<Presence>>> presence(PresenceSecret secret) override;
    runtime::Task<Result<Done>> knock(Knock knock, PresenceSecret secret) override;
    runtime::Task<Result<std::vector<std::pair<PresenceSecret, Knock>>>> knocks(
        std::vector<PresenceSecret> secrets) override;

    runtime::Task<Result<std::map<std::string, Bytes>>> allNotes() override;
    runtime::Task<Result<Done>> write(std::map<std::string, Bytes> notes) override;
    runtime::Task<Result<bool>> create(std::string name, Bytes note) override;
    runtime::Task<Result<Done>> remove(std::vector<std::string> names) override;

    Result<Done> subscribeToChanges(std::function<void()> onChange) override;
    void stopWatching() override;
    runtime::Task<Result<Done>> proveWatch() override;
    runtime::Task<Result<Done>> removeRendezvousNotes(PresenceSecret secret) override;
    void close() override;

    // What a refused or failed exchange means for the caller (the texts a person reads), with
    // the wait the relay asked for.
    static RendezvousError failure(unsigned status, std::error_code error, std::string_view retryAfter = {});

private:
    using Answers = std::vector<std::vector<BoardOpResult>>;
    // One request of at most `boardZonesPerRequest` zones, on the queue; remembers the zones.
    runtime::Task<Result<Answers>> exchange(std::vector<BoardZoneOps> zones);
    // Runs `work` on the queue and resumes with its result.
    template <class T>
    runtime::Task<Result<T>> onQueue(std::function<Result<T>()> work);
    static std::vector<BoardZoneOps> one(BoardZone zone, BoardOp op);
    // The same, blocking the queue's thread.
    Result<Answers> exchangeNow(const std::vector<BoardZoneOps>& zones);
    Result<std::string> challengeNow();
    // The same from another thread: asked on the queue, waited for here.
    Result<std::string> challengeFromQueue();
    Result<BoardZone> accountZone();
    void note(const Result<Done>& outcome);
    void use(const std::vector<BoardZoneOps>& zones);
    // Starts a watch for every share of the zones that has none (under mutex_).
    void startWatchers();
    // The zones of one watch's share (under mutex_).
    std::vector<BoardZone> watchedBy(std::size_t group) const;
    void watchLoop(std::size_t group);
    // Subscribes `zones` on `socket` (connected); success once the relay said "ok". `onQueue`:
    // called on the queue's thread.
    Result<Done> subscribe(relay::RendezvousSocket& socket, const std::vector<BoardZone>& zones, bool onQueue);

    relay::RendezvousOptions relay_;
    AccountZone accountZone_;

    mutable std::mutex mutex_;
    Result<Done> availability_ = Done{};
    std::vector<BoardZone> zones_;  // every zone used, for the watches, in the order of use
    std::function<void()> onChange_;
    bool watching_ = false, stopping_ = false;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<relay::RendezvousSocket>> watchSockets_;  // one a share, while subscribed
    std::vector<std::thread> watchThreads_;
    // Set by close(): the requests on the queue give up, and so do those not yet made.
    std::atomic<bool> closed_{false};
    relay::HttpsCancel requests_;
    // The board's connection to the relay (none for an address that is not an https one), used on
    // the queue's thread only.
    relay::RelayEndpoint boardEndpoint_, challengeEndpoint_;
    std::unique_ptr<relay::HttpsConnection> connection_;
    // The challenge the last answer brought, for the next request (on the queue's thread only).
    std::string nextChallenge_;
    std::chrono::steady_clock::time_point nextChallengeAt_{};
    // The tickets the relay gave, by zone, with when each stops being used (queue's thread only).
    struct HeldTicket {
        std::string text;
        std::chrono::steady_clock::time_point until;
    };
    std::map<std::array<std::uint8_t, 32>, HeldTicket> tickets_;
    // The tickets for `zones` that are still good (empty where there is none), and keeping the
    // ones an answer gave.
    std::vector<std::string> ticketsFor(const std::vector<BoardZoneOps>& zones);
    void keepTickets(const std::vector<BoardZoneOps>& zones, const BoardTickets& given);
    std::shared_ptr<relay::RendezvousSocket> proofSocket_;  // the watch being proved, under mutex_
    // Last: it goes first, running what was posted to it while everything above still lives.
    runtime::SerialQueue queue_{"rendezvous.socket"};
};

}  // namespace qm::rendezvous
