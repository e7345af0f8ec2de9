// The steps that every note store database offers, and the one algorithm that runs board
// requests over them (in store_session.cpp), so SQLite and PostgreSQL answer alike. A step's
// result is there once `flush()` has run: SQLite runs each step at once, PostgreSQL sends the
// steps queued since the last flush together and reads their results in one round trip. The
// algorithm flushes only where it needs a result to go on. Internal to relay/board; one session
// is one connection on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "relay/board/note_store.h"
#include "relay/board/read_cache.h"

namespace qm::relay::board {

// A zone's row: who made it and what it holds.
struct ZoneRow {
    Owner owner{};
    Owner block{};
    std::size_t notes = 0;
    std::size_t bytes = 0;
    bool operator==(const ZoneRow&) const = default;
};

// Zones and bytes of notes.
struct Usage {
    std::size_t zones = 0;
    std::uint64_t bytes = 0;
};

// A step's result, set by the session when the step has run.
template <class T>
class Later {
public:
    Later() : value_(std::make_shared<std::optional<T>>()) {}
    explicit Later(T value) : Later() { *value_ = std::move(value); }
    void set(T value) const { *value_ = std::move(value); }
    // Only after the flush that ran the step.
    T& get() const { return **value_; }
    // Whether the step's result came.
    bool ready() const { return value_->has_value(); }

private:
    std::shared_ptr<std::optional<T>> value_;
};

class StoreSession : public NoteStore {
public:
    ApplyOutcome read(const BoardRequest& request, std::int64_t oldest, const Quotas& quotas, const Take* take,
                      ReadCache* cache) final;
    std::vector<ReadResult> read_together(std::span<const ReadJob> jobs, std::int64_t oldest, const Quotas& quotas,
                                          ReadCache* cache) final;
    std::vector<ApplyOutcome> write(std::span<const WriteJob> jobs, std::int64_t now, std::int64_t oldest,
                                    const Quotas& quotas, std::int64_t room) final;
    void expire(std::int64_t now, std::int64_t oldest) final;
    std::vector<bool> take_challenges(std::span<const std::pair<std::string, std::int64_t>> challenges) final;

protected:
    // Runs the steps queued since the last flush (where the database queues them).
    virtual void flush() = 0;
    // Where the database queues steps: those queued so far are sent as a round of their own,
    // answered as soon as they have run, while the steps after them still queue; the next
    // flush reads both rounds. (The answers of a round sent ahead of a commit are there even
    // when the connection is lost while the commit runs.)
    virtual void send_ahead() {}
    // A snapshot for the reads of one request (no write lock).
    virtual void begin_read() = 0;
    virtual void end_read() = 0;
    // A transaction that is rolled back unless committed.
    virtual void begin() = 0;
    virtual void commit() = 0;
    // At once, whatever was queued: the transaction is undone.
    virtual void rollback() noexcept = 0;
    // After the connection was lost while the commit was on its way: whether the transaction
    // was committed (true) or not (false), asked on a new connection; nothing when that cannot
    // be known.
    virtual std::optional<bool> commit_kept() { return std::nullopt; }
    // A part of the transaction (a batch's, one request's): kept, or undone alone.
    enum class Mark { batch, request };
    virtual void savepoint(Mark mark) = 0;
    virtual void release(Mark mark) = 0;
    virtual void rollback_to(Mark mark) = 0;
    // Serialises writers of these zones (sorted) until the transaction ends, where the
    // database needs it.
    virtual void lock_zones(const std::vector<ZoneId>& zones) = 0;
    // Marks the challenges used in the shared ledger: true for those that were not yet.
    virtual Later<std::vector<bool>> take(std::span<const std::pair<std::string, std::int64_t>> challenges) = 0;
    virtual Later<std::map<std::string, Bytes>> all(const ZoneId& zone, std::int64_t oldest) = 0;
    // The live note of that name, with when it was written.
    virtual Later<std::optional<StoredNote>> read_note(const ZoneId& zone, const std::string& name,
                                                       std::int64_t oldest) = 0;
    // The live notes of these names, each in its zone, in their order: by default a step each;
    // a database that can reads them all in one.
    struct NoteKey {
        const ZoneId* zone;
        const std::string* name;
    };
    virtual std::vector<Later<std::optional<StoredNote>>> read_notes(std::span<const NoteKey> keys,
                                                                     std::int64_t oldest);
    virtual void write_note(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now) = 0;
    // Many zones' rows, notes written and usages at once, in the order given: by default a step
    // each; a database that can does each kind in one. A note is written at most once.
    struct NoteWrite {
        const ZoneId* zone;
        const std::string* name;
        const Bytes* note;
    };
    virtual std::vector<Later<std::optional<ZoneRow>>> zone_rows(std::span<const ZoneId* const> zones);
    virtual void write_notes(std::span<const NoteWrite> writes, std::int64_t now);
    virtual std::vector<Later<std::pair<std::size_t, std::size_t>>> usages(std::span<const ZoneId* const> zones,
                                                                           std::int64_t oldest);
    // Stores the note unless a live note of that name exists; true when it stored it.
    virtual Later<bool> create(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now,
                               std::int64_t oldest) = 0;
    // True when a note was removed.
    virtual Later<bool> remove(const ZoneId& zone, const std::string& name) = 0;
    // Live notes and their bytes.
    virtual Later<std::pair<std::size_t, std::size_t>> usage(const ZoneId& zone, std::int64_t oldest) = 0;
    virtual Later<std::optional<ZoneRow>> zone_row(const ZoneId& zone) = 0;
    // Inserts or replaces the zone's row.
    virtual void put_zone(const ZoneId& zone, const ZoneRow& row) = 0;
    virtual void drop_zone(const ZoneId& zone) = 0;
    // What the zones of an owner, or of a block, hold together.
    virtual Later<Usage> owner_usage(const Owner& owner) = 0;
    virtual Later<Usage> block_usage(const Owner& block) = 0;
    // Tells other relays that the zones changed (after the commit that changed them), without
    // waiting: a failure here is not the request's.
    virtual void announce(const std::vector<ZoneId>& zones) = 0;
    // Up to `limit` zones with notes last written before `oldest`, and the removal of those notes.
    virtual Later<std::vector<ZoneId>> expired_zones(std::int64_t oldest, std::size_t limit) = 0;
    virtual void remove_expired(const ZoneId& zone, std::int64_t oldest) = 0;
    // Forgets used challenges that expired (where the database keeps them).
    virtual void expire_challenges(std::int64_t now) = 0;

    // A batch whose requests only write notes, each zone in one request, in one step where the
    // database can (batch_at_once()): the zones locked, the challenges marked, the notes written,
    // each zone's row made or brought up to date and every limit checked, in the database. When
    // any request would be refused (a zone's, an owner's or a block's quota, the board's room, a
    // challenge used before) the step fails and the transaction is undone, and
    // refused_at_once() says so: the batch then runs step by step. Otherwise the step's result
    // is each zone's row as it was before and what the zone holds now, in the order given.
    struct ZoneWrite {
        const ZoneId* zone;
        const Asker* asker;
        std::size_t job;  // the request's place in the batch
    };
    struct AtOnce {
        std::vector<ZoneId> locks;
        std::span<const std::pair<std::string, std::int64_t>> challenges;
        std::vector<ZoneWrite> zones;
        std::vector<NoteWrite> notes;
        std::int64_t now = 0, oldest = 0, room = 0;
        const Quotas* quotas = nullptr;
    };
    struct Settled {
        std::optional<ZoneRow> before;
        std::size_t notes = 0, bytes = 0;
    };
    virtual bool batch_at_once() const { return false; }
    virtual Later<std::vector<Settled>> write_at_once(const AtOnce& batch);
    virtual bool refused_at_once() const { return false; }

private:
    // What one op answers once its steps have run.
    struct Pending {
        std::optional<Later<std::map<std::string, Bytes>>> all;
        std::vector<std::pair<std::string, Later<std::optional<StoredNote>>>> read;
        std::optional<Later<bool>> created;
        std::vector<Later<bool>> removed;
        bool wrote = false;
    };
    // A request's ops queued, and what they leave in the zones they write.
    struct Staged {
        std::vector<std::optional<Later<std::optional<ZoneRow>>>> rows;
        std::vector<std::optional<Later<std::pair<std::size_t, std::size_t>>>> usages;
        std::vector<std::vector<Pending>> pending;
    };
    // Owners whose totals a write makes grow (with their blocks), and those with a new zone;
    // and the rows of the zones settled so far as they leave them (none: no row), which a
    // zone written again in the same batch grows from.
    struct Growth {
        std::map<Owner, Owner> owners;
        std::set<Owner> made;
        std::map<ZoneId, std::optional<ZoneRow>> rows;
    };
    Pending queue(const ZoneId& zone, const Operation& op, std::int64_t now, std::int64_t oldest);
    // Whether a request that only reads is read in one round: one zone, or only named reads
    // whose notes could not pass the answer's limit (else the zones' rows are read first).
    static bool reads_in_one_round(const BoardRequest& request, const Quotas& quotas);
    // Once the steps of zones [from, to) of a request that only reads have run: their results
    // added to `out`, what their named reads found kept in `cache` (under the zones' `versions`
    // taken before), and their notes to `answered`; false once that passes `limit`.
    static bool add_results(const BoardRequest& request, std::size_t from, std::size_t to,
                            std::vector<std::vector<Pending>>& pending, std::size_t limit, std::size_t& answered,
                            ReadCache* cache, const std::vector<std::uint64_t>& versions, ApplyOutcome& out);
    // The ops of zones [from, to) of a request that only reads, their named reads in one step.
    void queue_reads(const BoardRequest& request, std::size_t from, std::size_t to, std::int64_t oldest,
                     std::vector<std::vector<Pending>>& pending);
    // The op's result, and whether it changed the zone.
    static OperationResult result_of(const Pending& pending, bool& changed);
    // What the op's answer adds, once its steps have run.
    static std::size_t answer_size(const Pending& pending);
    // With an answer's limit, a zone that is read is read before the next zone's steps are
    // queued; nothing when the answer would pass the limit.
    std::optional<Staged> stage(const WriteJob& job, std::int64_t now, std::int64_t oldest,
                                std::optional<std::size_t> answer_limit);
    // A batch of requests that only write, staged together where the database runs steps in one
    // round and no zone is written by two of them: the zones whose ops only write notes get
    // their rows, notes and usages in one step of each kind, the others step by step as alone.
    // Nothing when the zones are not apart (the requests are staged one after the other).
    std::optional<std::vector<Staged>> stage_apart(std::span<const WriteJob> jobs, std::int64_t now,
                                                   std::int64_t oldest);
    // Once the stage has run: the results and what the zones hold (refused past a zone's
    // quota); the zones' rows are queued, and their owners noted.
    ApplyOutcome settle(const WriteJob& job, Staged& staged, const Quotas& quotas, Growth& growth);
    // Whether the owners' and blocks' totals, with the writes queued, stay within their shares.
    bool within_shares(const Growth& growth, const Quotas& quotas);
    // The batch at once, each request's steps queued behind the one before: nothing is
    // refused, or nothing is kept (the batch's savepoint is undone) and none is returned.
    std::optional<std::vector<ApplyOutcome>> write_together(std::span<const WriteJob> jobs,
                                                            const std::optional<Later<std::vector<bool>>>& taken,
                                                            std::int64_t now, std::int64_t oldest,
                                                            const Quotas& quotas, std::int64_t room);
    // The batch in one step (write_at_once()), committed; nothing when the database does not
    // offer it, the batch does not fit it, or a request would be refused (nothing was kept).
    std::optional<std::vector<ApplyOutcome>> write_in_one_step(
        std::span<const WriteJob> jobs, std::span<const std::pair<std::string, std::int64_t>> challenges,
        const std::vector<ZoneId>& zones, std::int64_t now, std::int64_t oldest, const Quotas& quotas,
        std::int64_t room);
    // Commits and waits for it; a commit whose answer was lost with the connection is asked
    // after (kept: returns; not kept: a lost connection, so that the batch may run again).
    void commit_and_wait();
    // One request in its own savepoint, which it leaves released or undone.
    ApplyOutcome write_one(const WriteJob& job, std::int64_t now, std::int64_t oldest, const Quotas& quotas,
                           std::int64_t room);
};

}  // namespace qm::relay::board
