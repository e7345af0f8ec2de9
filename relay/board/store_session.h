// The steps that every note store database offers, and the one algorithm that runs a board
// request over them (in store_session.cpp), so SQLite and PostgreSQL answer alike. Internal to
// relay/board; one session is one connection on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "relay/board/note_store.h"

namespace qm::relay::board {

class StoreSession : public NoteStore {
public:
    ApplyOutcome apply(const BoardRequest& request, std::int64_t now, std::int64_t oldest,
                       const Quotas& quotas) final;

protected:
    // A transaction that is rolled back unless committed.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    virtual bool take(const std::string& challenge, std::int64_t now) = 0;
    // Serialises writers of one zone until the transaction ends (where the database needs it).
    virtual void lock_zone(const ZoneId& zone) = 0;
    virtual std::map<std::string, Bytes> all(const ZoneId& zone, std::int64_t oldest) = 0;
    virtual std::optional<Bytes> read(const ZoneId& zone, const std::string& name, std::int64_t oldest) = 0;
    virtual void write(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now) = 0;
    // Stores the note unless a live note of that name exists; true when it stored it.
    virtual bool create(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now,
                        std::int64_t oldest) = 0;
    // True when a note was removed.
    virtual bool remove(const ZoneId& zone, const std::string& name) = 0;
    // Live notes and their bytes.
    virtual std::pair<std::size_t, std::size_t> usage(const ZoneId& zone, std::int64_t oldest) = 0;
    // Tells other relays that the zone changed, when the transaction commits.
    virtual void announce(const ZoneId& zone) = 0;
};

}  // namespace qm::relay::board
