// Where the note board keeps its notes: a database that commits every answered write before
// the answer leaves (SQLite in the relay's state folder, or PostgreSQL shared by many relays).
// Beside the notes it keeps one row per zone with the zone's owner (the client address that
// made it: an IPv4 address or IPv6 /64, and its /48) and its live notes and bytes, so that what
// one address holds is counted at once. One store object is one connection, used by one thread
// at a time; open as many as the board has workers. Times are seconds since the Unix epoch,
// given by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/board/board_protocol.h"
#include "relay/board/challenge_token.h"
#include "relay/board/read_cache.h"

namespace qm::relay::board {

// A database failure: the text says what failed (never a note, name or challenge). `lost`: the
// connection to the database is gone (it is opened again on the next use, after a short pause);
// `full`: the database's disk is full.
struct StoreError : std::runtime_error {
    enum class Fault { failed, lost, full };
    explicit StoreError(const std::string& what, Fault fault = Fault::failed) : std::runtime_error(what), fault(fault) {}
    bool lost() const { return fault == Fault::lost; }
    Fault fault;
    // The failure came while a commit was on its way: the writes may have been kept.
    bool committing = false;
};

// A client address as 16 bytes (IPv4 mapped into IPv6, IPv6 cut to its /64).
using Owner = std::array<std::uint8_t, 16>;

// Who asks: the address a new zone belongs to and the block it counts in (an IPv6 /48; an IPv4
// address is its own block).
struct Asker {
    Owner address{};
    Owner block{};
};

struct Quotas {
    std::size_t notes_per_zone = 512;
    std::size_t bytes_per_zone = 4u << 20;
    // What the zones one address made may hold together; a /48 holds `block_share` times that.
    std::size_t zones_per_address = 1000;
    std::uint64_t bytes_per_address = 64u << 20;
    std::size_t block_share = 4;
    // The most an answer may carry, as its JSON text: a whole zone at its quota fits.
    std::size_t answer_bytes = 6u << 20;
};

struct ApplyOutcome {
    enum class Kind { done, zone_full, address_full, board_full, too_large, used_challenge };
    Kind kind = Kind::done;
    std::vector<std::vector<OperationResult>> results;  // done: per zone, per op
    std::set<ZoneId> changed;                           // done: zones whose notes changed
    std::int64_t grew = 0;                              // done: bytes of notes added (less if removed)
};

// A challenge to mark used in a shared ledger (shares_challenges()) in the same transaction.
struct Take {
    std::string challenge;
    std::int64_t expires = 0;
};

// One request of a batch of writes, with who asks, and its challenge when the store marks it.
struct WriteJob {
    const BoardRequest* request;
    Asker asker;
    const Take* take = nullptr;
};

// One request of a batch of reads, and its challenge when the store marks it.
struct ReadJob {
    const BoardRequest* request;
    const Take* take = nullptr;
};

// What one request of a batch of reads came to: its outcome, or the failure that refused it.
struct ReadResult {
    std::optional<ApplyOutcome> outcome;
    std::optional<StoreError> error;
};

class NoteStore {
public:
    virtual ~NoteStore() = default;

    // A request whose ops only read, without a write transaction (and its challenge marked used
    // first, when given; used before: refused, answering nothing). What its named reads found is
    // kept in `cache`, when given. Throws StoreError.
    virtual ApplyOutcome read(const BoardRequest& request, std::int64_t oldest, const Quotas& quotas,
                              const Take* take = nullptr, ReadCache* cache = nullptr) = 0;
    // Requests that only read, each answered as read() answers it alone; a database that can
    // reads them together, in one round. A failure refuses only the requests it touches: a
    // statement that fails is run again for each request alone, and a lost connection leaves
    // every request of the round refused `lost` (none of them has happened). By default, one
    // read() after another.
    virtual std::vector<ReadResult> read_together(std::span<const ReadJob> jobs, std::int64_t oldest,
                                                  const Quotas& quotas, ReadCache* cache = nullptr);
    // Whether read_together() reads several requests in one round (a database a round trip
    // away), so that requests are worth gathering for it.
    virtual bool reads_together() const { return false; }
    // The requests in one transaction and one durable commit, each all or nothing: over a
    // zone's quota, its owner's or its block's, or past `room` bytes more on the board, or with
    // a challenge used before, a request changes nothing and the others go on. Notes last
    // written before `oldest` read as absent. Throws StoreError (then none of them happened).
    virtual std::vector<ApplyOutcome> write(std::span<const WriteJob> jobs, std::int64_t now, std::int64_t oldest,
                                            const Quotas& quotas, std::int64_t room) = 0;
    // Removes notes last written before `oldest` (and the zones left empty) and used challenges
    // that expired.
    virtual void expire(std::int64_t now, std::int64_t oldest) = 0;
    // The bytes of all notes on the board.
    virtual std::uint64_t total_bytes() = 0;
    // Whether the database answers (opening the connection again when it was lost).
    virtual void probe() = 0;
    // The database answered another connection: one that was lost is opened again at its next
    // use, without waiting out its pause. Any thread.
    virtual void database_back() {}

    // Relays that share the database share their challenges: the key that signs them, and the
    // ledger of the ones used. A store of one relay alone has neither (the board keeps both).
    virtual bool shares_challenges() const = 0;
    virtual ChallengeKey challenge_key() = 0;
    // Marks each challenge used: true for those that were not yet (each with its expiry).
    virtual std::vector<bool> take_challenges(std::span<const std::pair<std::string, std::int64_t>> challenges) = 0;
};

// "postgresql://…" or "postgres://…": PostgreSQL; anything else is the path of an SQLite file.
// Opens one connection and prepares the tables; throws StoreError. A PostgreSQL store tells
// other relays of its changes, marked with `origin`.
std::unique_ptr<NoteStore> open_store(const std::string& database, const std::string& origin);

bool is_postgres(const std::string& database);

// Changes that other relays made, for a relay on a shared PostgreSQL database: `heard` runs on
// the listener's thread for each zone another writer changed. Nothing for SQLite. `origin`
// marks this relay's own notifications, which are not passed on.
class ChangeListener {
public:
    virtual ~ChangeListener() = default;
    // The database answered another connection: a listener that lost it tries again at once.
    virtual void database_back() {}
};
std::unique_ptr<ChangeListener> listen_for_changes(const std::string& database, const std::string& origin,
                                                   std::function<void(const ZoneId&)> heard,
                                                   std::function<void(const std::string&)> log);

}  // namespace qm::relay::board
