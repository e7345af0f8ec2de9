// Where the note board keeps its notes and outstanding challenges: a database that commits
// every answered request before the answer leaves (SQLite in the relay's state folder, or
// PostgreSQL shared by many relays). One store object is one connection, used by one thread at
// a time; open as many as the board has workers. Times are seconds since the Unix epoch, given
// by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/board/board_protocol.h"

namespace qm::relay::board {

// A database failure: the text says what failed (never a note, name or challenge).
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Quotas {
    std::size_t notes_per_zone = 512;
    std::size_t bytes_per_zone = 4u << 20;
};

struct ApplyOutcome {
    enum class Kind { done, unknown_challenge, zone_full };
    Kind kind = Kind::done;
    std::vector<std::vector<OperationResult>> results;  // done: per zone, per op
    std::set<ZoneId> changed;                           // done: zones whose notes changed
};

class NoteStore {
public:
    virtual ~NoteStore() = default;

    virtual void add_challenge(const std::string& challenge, std::int64_t expires) = 0;
    // In one transaction: takes the challenge (unknown, used or expired: nothing happens), runs
    // every zone's ops in order, and checks the quotas of the zones written (over them: nothing
    // happens). Notes last written before `oldest` read as absent. Throws StoreError.
    virtual ApplyOutcome apply(const BoardRequest& request, std::int64_t now, std::int64_t oldest,
                               const Quotas& quotas) = 0;
    // Takes the challenge alone (a watch's subscription).
    virtual bool take_challenge(const std::string& challenge, std::int64_t now) = 0;
    // Removes expired challenges and notes last written before `oldest`.
    virtual void expire(std::int64_t now, std::int64_t oldest) = 0;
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
};
std::unique_ptr<ChangeListener> listen_for_changes(const std::string& database, const std::string& origin,
                                                   std::function<void(const ZoneId&)> heard,
                                                   std::function<void(const std::string&)> log);

}  // namespace qm::relay::board
