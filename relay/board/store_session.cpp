#include "relay/board/store_session.h"

#include <algorithm>
#include <limits>
#include <set>

namespace qm::relay::board {

namespace {

constexpr Owner unknown_owner{};

bool writes_or_removes(const ZoneRequest& zone) {
    return std::any_of(zone.ops.begin(), zone.ops.end(),
                       [](const Operation& op) { return op.writes() || op.kind == Operation::Kind::remove; });
}

bool reads(const ZoneRequest& zone) {
    return std::any_of(zone.ops.begin(), zone.ops.end(), [](const Operation& op) {
        return op.kind == Operation::Kind::all || op.kind == Operation::Kind::read;
    });
}

ApplyOutcome refused(ApplyOutcome::Kind kind) { return ApplyOutcome{kind, {}, {}, 0}; }

// The room left once `grew` bytes are added (fewer: freed). The most room there is, which is
// a board without a limit, stays the most.
std::int64_t room_after(std::int64_t room, std::int64_t grew) {
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    if (grew < 0 && room > most + grew) return most;
    return room - grew;
}

}  // namespace

std::size_t StoreSession::answer_size(const Pending& pending) {
    std::size_t size = 0;
    if (pending.all)
        for (const auto& [name, note] : pending.all->get()) size += answer_cost(name.size(), note.size());
    for (const auto& [name, note] : pending.read)
        if (note.get()) size += answer_cost(name.size(), note.get()->body.size());
    return size;
}

StoreSession::Pending StoreSession::queue(const ZoneId& zone, const Operation& op, std::int64_t now,
                                          std::int64_t oldest) {
    Pending pending;
    switch (op.kind) {
        case Operation::Kind::all:
            pending.all = all(zone, oldest);
            break;
        case Operation::Kind::read:
            for (const auto& name : op.names) pending.read.emplace_back(name, read_note(zone, name, oldest));
            break;
        case Operation::Kind::write:
            for (const auto& [name, note] : op.notes) write_note(zone, name, note, now);
            pending.wrote = true;
            break;
        case Operation::Kind::create: {
            const auto& [name, note] = *op.notes.begin();
            pending.created = create(zone, name, note, now, oldest);
            break;
        }
        case Operation::Kind::remove:
            for (const auto& name : op.names) pending.removed.push_back(remove(zone, name));
            break;
    }
    return pending;
}

std::vector<Later<std::optional<StoredNote>>> StoreSession::read_notes(std::span<const NoteKey> keys,
                                                                      std::int64_t oldest) {
    std::vector<Later<std::optional<StoredNote>>> out;
    for (const auto& key : keys) out.push_back(read_note(*key.zone, *key.name, oldest));
    return out;
}

std::vector<Later<std::optional<ZoneRow>>> StoreSession::zone_rows(std::span<const ZoneId* const> zones) {
    std::vector<Later<std::optional<ZoneRow>>> out;
    for (const auto* zone : zones) out.push_back(zone_row(*zone));
    return out;
}

void StoreSession::write_notes(std::span<const NoteWrite> writes, std::int64_t now) {
    for (const auto& write : writes) write_note(*write.zone, *write.name, *write.note, now);
}

std::vector<Later<std::pair<std::size_t, std::size_t>>> StoreSession::usages(std::span<const ZoneId* const> zones,
                                                                              std::int64_t oldest) {
    std::vector<Later<std::pair<std::size_t, std::size_t>>> out;
    for (const auto* zone : zones) out.push_back(usage(*zone, oldest));
    return out;
}

void StoreSession::queue_reads(const BoardRequest& request, std::size_t from, std::size_t to, std::int64_t oldest,
                               std::vector<std::vector<Pending>>& pending) {
    std::vector<NoteKey> keys;
    for (std::size_t z = from; z < to; ++z)
        for (const auto& op : request.zones[z].ops)
            if (op.kind == Operation::Kind::read)
                for (const auto& name : op.names) keys.push_back({&request.zones[z].zone, &name});
    auto found = read_notes(keys, oldest);
    std::size_t next = 0;
    for (std::size_t z = from; z < to; ++z)
        for (const auto& op : request.zones[z].ops) {
            if (op.kind != Operation::Kind::read) {
                pending[z].push_back(queue(request.zones[z].zone, op, 0, oldest));
                continue;
            }
            auto& reading = pending[z].emplace_back();
            for (const auto& name : op.names) reading.read.emplace_back(name, std::move(found[next++]));
        }
}

OperationResult StoreSession::result_of(const Pending& pending, bool& changed) {
    OperationResult result;
    if (pending.all) {
        result.notes = std::move(pending.all->get());
    } else if (!pending.read.empty()) {
        auto& notes = result.notes.emplace();
        for (const auto& [name, note] : pending.read)
            if (note.get()) notes.emplace(name, std::move(note.get()->body));
    }
    if (pending.created) {
        result.created = pending.created->get();
        changed = changed || *result.created;
    }
    for (const auto& removed : pending.removed) changed = removed.get() || changed;
    changed = changed || pending.wrote;
    return result;
}

bool StoreSession::reads_in_one_round(const BoardRequest& request, const Quotas& quotas) {
    if (request.zones.size() <= 1) return true;
    // Named reads bound their answer by themselves (a note each, at most the largest note): a
    // request of only those within the limit (a knock poll of many phones' zones) needs no zone
    // rows to know it.
    std::size_t named_most = 0;
    for (const auto& zone : request.zones)
        for (const auto& op : zone.ops) {
            if (op.kind == Operation::Kind::all) return false;
            for (const auto& name : op.names) named_most += answer_cost(name.size(), max_note_bytes);
        }
    return named_most <= quotas.answer_bytes;
}

bool StoreSession::add_results(const BoardRequest& request, std::size_t from, std::size_t to,
                               std::vector<std::vector<Pending>>& pending, std::size_t limit, std::size_t& answered,
                               ReadCache* cache, const std::vector<std::uint64_t>& versions, ApplyOutcome& out) {
    for (std::size_t z = from; z < to; ++z) {
        if (cache)
            for (const auto& op : pending[z])
                for (const auto& [name, note] : op.read) cache->keep(request.zones[z].zone, versions[z], name, note.get());
        auto& results = out.results.emplace_back();
        bool changed = false;
        for (const auto& op : pending[z]) {
            results.push_back(result_of(op, changed));
            if (const auto& notes = results.back().notes)
                for (const auto& [name, note] : *notes) answered += answer_cost(name.size(), note.size());
            if (answered > limit) return false;
        }
    }
    return true;
}

ApplyOutcome StoreSession::read(const BoardRequest& request, std::int64_t oldest, const Quotas& quotas,
                                const Take* take, ReadCache* cache) {
    ApplyOutcome out;
    std::size_t answered = 0;
    // The zones' versions before the snapshot starts: what it reads is kept unless they change.
    std::vector<std::uint64_t> versions;
    if (cache)
        for (const auto& zone : request.zones) versions.push_back(cache->version(zone.zone));
    try {
        begin_read();
        std::optional<Later<std::vector<bool>>> taken;
        const std::pair<std::string, std::int64_t> challenge{take ? take->challenge : std::string(),
                                                             take ? take->expires : 0};
        if (take) taken = this->take({&challenge, 1});
        const auto used = [&] { return taken && !taken->get().front(); };
        // What the zones hold bounds what reading them answers: when that fits the answer's
        // limit, every read goes at once; otherwise zone by zone, stopping past the limit. One
        // zone is read in one go either way: its reads go with the challenge's mark and the
        // snapshot's end, in one round.
        bool together = true;
        if (!reads_in_one_round(request, quotas)) {
            std::vector<Later<std::optional<ZoneRow>>> rows;
            for (const auto& zone : request.zones) rows.push_back(zone_row(zone.zone));
            flush();
            if (used()) {
                end_read();
                flush();
                return refused(ApplyOutcome::Kind::used_challenge);
            }
            std::size_t most = 0;
            for (const auto& row : rows)
                if (row.get()) most += answer_cost(0, row.get()->bytes) + row.get()->notes * (max_name_bytes + 6);
            together = most <= quotas.answer_bytes;
        }
        // Once the last zone's reads are queued, the snapshot ends with them.
        bool ended = false;
        const auto refuse = [&](ApplyOutcome::Kind kind) {
            if (!ended) {
                end_read();
                flush();
            }
            return refused(kind);
        };
        std::vector<std::vector<Pending>> pending(request.zones.size());
        const std::size_t count = request.zones.size();
        for (std::size_t from = 0; from < count;) {
            const std::size_t to = together ? count : from + 1;
            queue_reads(request, from, to, oldest, pending);
            if (to == count) {
                end_read();
                ended = true;
            }
            flush();
            if (used()) return refuse(ApplyOutcome::Kind::used_challenge);
            if (!add_results(request, from, to, pending, quotas.answer_bytes, answered, cache, versions, out))
                return refuse(ApplyOutcome::Kind::too_large);
            from = to;
        }
        if (!ended) {
            end_read();
            flush();
        }
    } catch (...) {
        rollback();
        throw;
    }
    return out;
}

std::vector<ReadResult> StoreSession::read_together(std::span<const ReadJob> jobs, std::int64_t oldest,
                                                    const Quotas& quotas, ReadCache* cache) {
    std::vector<ReadResult> out(jobs.size());
    const auto alone = [&](std::size_t i) {
        try {
            out[i].outcome = read(*jobs[i].request, oldest, quotas, jobs[i].take, cache);
        } catch (const StoreError& error) {
            out[i].error = error;
        }
    };
    // The requests read in one round go together; the others alone, after them.
    std::vector<std::size_t> together, apart;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        (reads_in_one_round(*jobs[i].request, quotas) ? together : apart).push_back(i);
    if (!reads_together() || together.size() < 2) {
        for (std::size_t i = 0; i < jobs.size(); ++i) alone(i);
        return out;
    }
    struct Reading {
        std::size_t job;
        std::optional<std::size_t> challenge;  // its place among the challenges marked
        std::vector<std::uint64_t> versions;
        std::vector<std::vector<Pending>> pending;
    };
    std::vector<Reading> readings;
    try {
        // Every challenge in one step and every named read in another, then each request's
        // other ops (a zone read whole), all in one round without a transaction of its own: each
        // statement reads what was committed when it began, as a request alone does.
        std::vector<std::pair<std::string, std::int64_t>> challenges;
        std::vector<NoteKey> keys;
        for (const auto i : together) {
            const auto& request = *jobs[i].request;
            auto& reading = readings.emplace_back(Reading{i, std::nullopt, {}, {}});
            if (cache)
                for (const auto& zone : request.zones) reading.versions.push_back(cache->version(zone.zone));
            if (jobs[i].take) {
                reading.challenge = challenges.size();
                challenges.emplace_back(jobs[i].take->challenge, jobs[i].take->expires);
            }
            for (const auto& zone : request.zones)
                for (const auto& op : zone.ops)
                    if (op.kind == Operation::Kind::read)
                        for (const auto& name : op.names) keys.push_back({&zone.zone, &name});
        }
        std::optional<Later<std::vector<bool>>> taken;
        if (!challenges.empty()) taken = take(challenges);
        auto found = read_notes(keys, oldest);
        std::size_t next = 0;
        for (auto& reading : readings) {
            const auto& request = *jobs[reading.job].request;
            reading.pending.resize(request.zones.size());
            for (std::size_t z = 0; z < request.zones.size(); ++z)
                for (const auto& op : request.zones[z].ops) {
                    if (op.kind != Operation::Kind::read) {
                        reading.pending[z].push_back(queue(request.zones[z].zone, op, 0, oldest));
                        continue;
                    }
                    auto& named = reading.pending[z].emplace_back();
                    for (const auto& name : op.names) named.read.emplace_back(name, std::move(found[next++]));
                }
        }
        flush();
        for (auto& reading : readings) {
            auto& result = out[reading.job];
            if (reading.challenge && !taken->get()[*reading.challenge]) {
                result.outcome = refused(ApplyOutcome::Kind::used_challenge);
                continue;
            }
            const auto& request = *jobs[reading.job].request;
            std::size_t answered = 0;
            auto& outcome = result.outcome.emplace();
            if (!add_results(request, 0, request.zones.size(), reading.pending, quotas.answer_bytes, answered, cache,
                             reading.versions, outcome))
                outcome = refused(ApplyOutcome::Kind::too_large);
        }
    } catch (const StoreError& error) {
        rollback();
        // Nothing of the round was kept (its challenges are not marked). A lost connection is
        // every request's; a statement that failed is found by running each request alone.
        for (const auto i : together) {
            if (error.lost()) out[i].error = error;
            else alone(i);
        }
    }
    for (const auto i : apart) alone(i);
    return out;
}

std::vector<bool> StoreSession::take_challenges(std::span<const std::pair<std::string, std::int64_t>> challenges) {
    try {
        auto taken = take(challenges);
        flush();
        return taken.get();
    } catch (...) {
        rollback();
        throw;
    }
}

std::vector<ApplyOutcome> StoreSession::write(std::span<const WriteJob> jobs, std::int64_t now, std::int64_t oldest,
                                              const Quotas& quotas, std::int64_t room) {
    std::vector<ZoneId> zones;
    std::vector<std::pair<std::string, std::int64_t>> challenges;
    bool reading = false;
    for (const auto& job : jobs) {
        for (const auto& zone : job.request->zones) {
            if (writes_or_removes(zone)) zones.push_back(zone.zone);
            reading = reading || reads(zone);
        }
        if (job.take) challenges.emplace_back(job.take->challenge, job.take->expires);
    }
    std::sort(zones.begin(), zones.end());
    zones.erase(std::unique(zones.begin(), zones.end()), zones.end());
    if (!reading)
        if (auto outcomes = write_in_one_step(jobs, challenges, zones, now, oldest, quotas, room))
            return std::move(*outcomes);
    try {
        begin();
        std::optional<Later<std::vector<bool>>> taken;
        if (!challenges.empty()) taken = take(challenges);
        // All at once and in one order: two batches never wait for each other's zones.
        lock_zones(zones);
        std::optional<std::vector<ApplyOutcome>> outcomes;
        // Requests that read go one by one, so that their answers stop at the limit.
        if (!reading) outcomes = write_together(jobs, taken, now, oldest, quotas, room);
        if (!outcomes) {
            flush();
            std::size_t next = 0;
            outcomes.emplace();
            for (const auto& job : jobs) {
                if (job.take && !taken->get()[next++]) {
                    outcomes->push_back(refused(ApplyOutcome::Kind::used_challenge));
                    continue;
                }
                outcomes->push_back(write_one(job, now, oldest, quotas, room));
                if (outcomes->back().kind == ApplyOutcome::Kind::done) room = room_after(room, outcomes->back().grew);
            }
        }
        commit_and_wait();
        // Other relays hear of the changes after the commit, outside the transaction: a
        // transaction that notifies commits only after every other one that notifies, which
        // would leave each commit waiting for its own turn at the disk.
        std::set<ZoneId> changed;
        for (const auto& outcome : *outcomes) changed.insert(outcome.changed.begin(), outcome.changed.end());
        try {
            announce(std::vector<ZoneId>(changed.begin(), changed.end()));
        } catch (const StoreError&) {
            // The writes are kept whatever becomes of their announcement; a connection that
            // was lost is opened again at its next use.
        }
        return std::move(*outcomes);
    } catch (...) {
        rollback();
        throw;
    }
}

void StoreSession::commit_and_wait() {
    commit();
    try {
        flush();
    } catch (const StoreError& error) {
        if (!error.lost() || !error.committing) throw;
        // The commit's answer was lost with the connection: the database says whether it
        // was kept. Not kept, the batch may run again as if it never reached the commit.
        const auto kept = commit_kept();
        if (!kept) throw;
        if (!*kept) throw StoreError(error.what(), StoreError::Fault::lost);
    }
}

Later<std::vector<StoreSession::Settled>> StoreSession::write_at_once(const AtOnce&) {
    throw StoreError("the note database writes no batch in one step");
}

std::optional<std::vector<ApplyOutcome>> StoreSession::write_in_one_step(
    std::span<const WriteJob> jobs, std::span<const std::pair<std::string, std::int64_t>> challenges,
    const std::vector<ZoneId>& zones, std::int64_t now, std::int64_t oldest, const Quotas& quotas,
    std::int64_t room) {
    if (!batch_at_once() || jobs.empty()) return std::nullopt;
    // Requests that only write notes, each zone in one of them: what each zone comes to depends
    // on its own writes alone.
    std::set<ZoneId> seen;
    for (const auto& job : jobs)
        for (const auto& zone : job.request->zones) {
            if (!seen.insert(zone.zone).second) return std::nullopt;
            for (const auto& op : zone.ops)
                if (op.kind != Operation::Kind::write) return std::nullopt;
        }
    AtOnce batch;
    batch.locks = zones;
    batch.challenges = challenges;
    batch.now = now;
    batch.oldest = oldest;
    batch.room = room;
    batch.quotas = &quotas;
    for (std::size_t j = 0; j < jobs.size(); ++j)
        for (const auto& zone : jobs[j].request->zones) {
            batch.zones.push_back({&zone.zone, &jobs[j].asker, j});
            // A name written by two ops of the zone: the last one's note, as one after the other.
            std::map<std::string_view, std::size_t> written;
            for (const auto& op : zone.ops)
                for (const auto& [name, note] : op.notes) {
                    const auto [at, fresh] = written.emplace(name, batch.notes.size());
                    if (fresh) batch.notes.push_back({&zone.zone, &name, &note});
                    else batch.notes[at->second].note = &note;
                }
        }
    Later<std::vector<Settled>> settled;
    try {
        begin();
        settled = write_at_once(batch);
        send_ahead();
        commit_and_wait();
    } catch (const StoreError& error) {
        const bool refused = !error.lost() && refused_at_once();
        rollback();
        if (refused) return std::nullopt;
        throw;
    }
    // Kept, though the step's answer was lost with the connection before its commit's: what
    // each request came to is not known.
    if (!settled.ready() || settled.get().size() != batch.zones.size()) {
        StoreError lost("the note database's answer was lost", StoreError::Fault::lost);
        lost.committing = true;
        throw lost;
    }
    std::vector<ApplyOutcome> outcomes(jobs.size());
    std::set<ZoneId> changed;
    for (std::size_t z = 0; z < batch.zones.size(); ++z) {
        const auto& at = batch.zones[z];
        const auto& zone = jobs[at.job].request->zones[outcomes[at.job].results.size()];
        auto& outcome = outcomes[at.job];
        outcome.results.emplace_back(zone.ops.size());
        const auto& result = settled.get()[z];
        outcome.grew += static_cast<std::int64_t>(result.bytes) -
                        static_cast<std::int64_t>(result.before ? result.before->bytes : 0);
        outcome.changed.insert(*at.zone);
        changed.insert(*at.zone);
    }
    try {
        announce(std::vector<ZoneId>(changed.begin(), changed.end()));
    } catch (const StoreError&) {
        // The writes are kept whatever becomes of their announcement.
    }
    return outcomes;
}

std::optional<std::vector<ApplyOutcome>> StoreSession::write_together(
    std::span<const WriteJob> jobs, const std::optional<Later<std::vector<bool>>>& taken, std::int64_t now,
    std::int64_t oldest, const Quotas& quotas, std::int64_t room) {
    savepoint(Mark::batch);
    auto apart = stage_apart(jobs, now, oldest);
    std::vector<Staged> staged;
    if (apart) staged = std::move(*apart);
    else
        for (const auto& job : jobs) staged.push_back(*stage(job, now, oldest, std::nullopt));
    flush();
    const auto undo = [&]() -> std::optional<std::vector<ApplyOutcome>> {
        rollback_to(Mark::batch);
        release(Mark::batch);
        return std::nullopt;
    };
    std::vector<ApplyOutcome> outcomes;
    Growth growth;
    std::size_t next = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // A request whose challenge was used before is undone with the rest.
        if (jobs[i].take && !taken->get()[next++]) return undo();
        outcomes.push_back(settle(jobs[i], staged[i], quotas, growth));
        if (outcomes.back().kind != ApplyOutcome::Kind::done) return undo();
        const auto grew = outcomes.back().grew;
        if (grew > 0 && grew > room) return undo();
        room = room_after(room, grew);
    }
    if (!within_shares(growth, quotas)) return undo();
    release(Mark::batch);
    return outcomes;
}

std::optional<std::vector<StoreSession::Staged>> StoreSession::stage_apart(std::span<const WriteJob> jobs,
                                                                            std::int64_t now, std::int64_t oldest) {
    if (!reads_together() || jobs.size() < 2) return std::nullopt;
    // Each zone's steps need only keep their order among themselves when no other request of
    // the batch touches the zone.
    std::set<ZoneId> seen;
    for (const auto& job : jobs)
        for (const auto& zone : job.request->zones)
            if (!seen.insert(zone.zone).second) return std::nullopt;
    const auto only_writes = [](const ZoneRequest& zone) {
        return std::all_of(zone.ops.begin(), zone.ops.end(),
                           [](const Operation& op) { return op.kind == Operation::Kind::write; });
    };
    std::vector<const ZoneId*> together;
    std::vector<NoteWrite> notes;
    for (const auto& job : jobs)
        for (const auto& zone : job.request->zones) {
            if (!only_writes(zone)) continue;
            together.push_back(&zone.zone);
            // A name written by two ops of the zone: the last one's note, as one after the other.
            std::map<std::string_view, std::size_t> written;
            for (const auto& op : zone.ops)
                for (const auto& [name, note] : op.notes) {
                    const auto [at, fresh] = written.emplace(name, notes.size());
                    if (fresh) notes.push_back({&zone.zone, &name, &note});
                    else notes[at->second].note = &note;
                }
        }
    std::vector<Staged> out(jobs.size());
    auto rows = zone_rows(together);
    write_notes(notes, now);
    auto used = usages(together, oldest);
    std::size_t next = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const auto& zones = jobs[j].request->zones;
        auto& staged = out[j];
        staged.rows.resize(zones.size());
        staged.usages.resize(zones.size());
        staged.pending.resize(zones.size());
        for (std::size_t z = 0; z < zones.size(); ++z) {
            if (!only_writes(zones[z])) {
                // As alone: the row, the ops in their order, then what the zone holds.
                staged.rows[z] = zone_row(zones[z].zone);
                for (const auto& op : zones[z].ops) staged.pending[z].push_back(queue(zones[z].zone, op, now, oldest));
                staged.usages[z] = usage(zones[z].zone, oldest);
                continue;
            }
            staged.rows[z] = std::move(rows[next]);
            staged.usages[z] = std::move(used[next]);
            ++next;
            for (std::size_t op = 0; op < zones[z].ops.size(); ++op) staged.pending[z].emplace_back().wrote = true;
        }
    }
    return out;
}

std::optional<StoreSession::Staged> StoreSession::stage(const WriteJob& job, std::int64_t now, std::int64_t oldest,
                                                      std::optional<std::size_t> answer_limit) {
    const auto& zones = job.request->zones;
    Staged staged;
    staged.rows.resize(zones.size());
    staged.usages.resize(zones.size());
    staged.pending.resize(zones.size());
    std::size_t answered = 0;
    for (std::size_t z = 0; z < zones.size(); ++z) {
        const bool writes = writes_or_removes(zones[z]);
        if (writes) staged.rows[z] = zone_row(zones[z].zone);
        for (const auto& op : zones[z].ops) staged.pending[z].push_back(queue(zones[z].zone, op, now, oldest));
        if (writes) staged.usages[z] = usage(zones[z].zone, oldest);
        // A zone that is read is read, and counted, before the next one is.
        if (!answer_limit || !reads(zones[z])) continue;
        flush();
        for (const auto& op : staged.pending[z]) answered += answer_size(op);
        if (answered > *answer_limit) return std::nullopt;
    }
    return staged;
}

ApplyOutcome StoreSession::settle(const WriteJob& job, Staged& staged, const Quotas& quotas, Growth& growth) {
    const auto& zones = job.request->zones;
    ApplyOutcome out;
    out.results.resize(zones.size());
    for (std::size_t z = 0; z < zones.size(); ++z) {
        bool changed = false;
        for (const auto& op : staged.pending[z]) out.results[z].push_back(result_of(op, changed));
        if (!changed) continue;
        const auto [notes, bytes] = staged.usages[z]->get();
        if (notes > quotas.notes_per_zone || bytes > quotas.bytes_per_zone) return refused(ApplyOutcome::Kind::zone_full);
        // A zone this batch wrote before holds what that write left, which its row read before
        // the batch does not show yet.
        const auto& zone = zones[z].zone;
        const auto left = growth.rows.find(zone);
        const auto row = left != growth.rows.end() ? left->second : staged.rows[z]->get();
        const std::size_t before = row ? row->bytes : 0;
        out.grew += static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(before);
        out.changed.insert(zone);
        if (notes == 0) {
            if (row) drop_zone(zone);
            growth.rows[zone] = std::nullopt;
            continue;
        }
        // A new zone belongs to the address that made it; one that came from before owners
        // were kept becomes its writer's.
        ZoneRow updated = row && row->owner != unknown_owner ? *row : ZoneRow{job.asker.address, job.asker.block};
        updated.notes = notes;
        updated.bytes = bytes;
        // A row that stays as it was (a note replaced by one of its size, as a presence is) is
        // not written again: the commit carries the note alone.
        if (row != updated) put_zone(zone, updated);
        growth.rows[zone] = updated;
        if (!row || row->owner == unknown_owner) growth.made.insert(updated.owner);
        if ((!row || bytes > before) && updated.owner != unknown_owner) growth.owners.emplace(updated.owner, updated.block);
    }
    return out;
}

bool StoreSession::within_shares(const Growth& growth, const Quotas& quotas) {
    std::vector<std::tuple<Owner, Later<Usage>, std::optional<Later<Usage>>>> totals;
    for (const auto& [owner, block] : growth.owners)
        totals.emplace_back(owner, owner_usage(owner),
                            block != owner ? std::optional<Later<Usage>>(block_usage(block)) : std::nullopt);
    if (totals.empty()) return true;
    flush();
    for (const auto& [owner, mine, site] : totals) {
        const bool made = growth.made.count(owner) > 0;
        if ((made && mine.get().zones > quotas.zones_per_address) || mine.get().bytes > quotas.bytes_per_address)
            return false;
        if (site && ((made && site->get().zones > quotas.zones_per_address * quotas.block_share) ||
                     site->get().bytes > quotas.bytes_per_address * quotas.block_share))
            return false;
    }
    return true;
}

ApplyOutcome StoreSession::write_one(const WriteJob& job, std::int64_t now, std::int64_t oldest, const Quotas& quotas,
                                     std::int64_t room) {
    savepoint(Mark::request);
    const auto outcome = [&]() -> ApplyOutcome {
        auto staged = stage(job, now, oldest, quotas.answer_bytes);
        if (!staged) return refused(ApplyOutcome::Kind::too_large);
        flush();
        Growth growth;
        auto settled = settle(job, *staged, quotas, growth);
        if (settled.kind != ApplyOutcome::Kind::done) return settled;
        if (settled.grew > 0 && settled.grew > room) return refused(ApplyOutcome::Kind::board_full);
        if (!within_shares(growth, quotas)) return refused(ApplyOutcome::Kind::address_full);
        return settled;
    }();
    if (outcome.kind == ApplyOutcome::Kind::done) {
        release(Mark::request);
    } else {
        rollback_to(Mark::request);
        release(Mark::request);
    }
    return outcome;
}

void StoreSession::expire(std::int64_t now, std::int64_t oldest) {
    try {
        expire_challenges(now);
        flush();
        // A few zones per transaction, so that writers wait little.
        constexpr std::size_t zones_per_turn = 256;
        for (;;) {
            auto expired = expired_zones(oldest, zones_per_turn);
            flush();
            const auto zones = expired.get();
            if (zones.empty()) return;
            begin();
            lock_zones(zones);
            std::vector<std::pair<Later<std::optional<ZoneRow>>, Later<std::pair<std::size_t, std::size_t>>>> state;
            for (const auto& zone : zones) {
                remove_expired(zone, oldest);
                state.emplace_back(zone_row(zone), usage(zone, oldest));
            }
            flush();
            for (std::size_t i = 0; i < zones.size(); ++i) {
                auto row = state[i].first.get();
                const auto [notes, bytes] = state[i].second.get();
                if (!row) continue;
                if (notes == 0) {
                    drop_zone(zones[i]);
                } else {
                    row->notes = notes;
                    row->bytes = bytes;
                    put_zone(zones[i], *row);
                }
            }
            commit();
            flush();
            if (zones.size() < zones_per_turn) return;
        }
    } catch (...) {
        rollback();
        throw;
    }
}

}  // namespace qm::relay::board
