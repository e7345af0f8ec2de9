// The PostgreSQL note store's tables and its batch function, made (or brought up to date) by
// each relay as it opens the store.
#include "relay/board/postgres_common.h"

namespace qm::relay::board {

namespace {

// Run one statement at a time, each committed before the next: relays that start together take
// turns under the advisory lock, and the next sees the tables the first made.
constexpr const char* statements[] = {
    "SET client_min_messages = warning",
    "SELECT pg_advisory_lock(727170)",
    R"sql(CREATE TABLE IF NOT EXISTS board_notes (
        zone BYTEA NOT NULL,
        name TEXT NOT NULL,
        body BYTEA NOT NULL,
        written BIGINT NOT NULL,
        PRIMARY KEY (zone, name)))sql",
    "CREATE INDEX IF NOT EXISTS board_notes_written ON board_notes (written)",
    R"sql(CREATE TABLE IF NOT EXISTS board_zones (
        zone BYTEA PRIMARY KEY,
        owner BYTEA NOT NULL,
        block BYTEA NOT NULL,
        notes BIGINT NOT NULL,
        bytes BIGINT NOT NULL))sql",
    "CREATE INDEX IF NOT EXISTS board_zones_owner ON board_zones (owner)",
    "CREATE INDEX IF NOT EXISTS board_zones_block ON board_zones (block)",
    // Zones written before their rows were kept: counted as they are, owned by nobody yet.
    R"sql(INSERT INTO board_zones (zone, owner, block, notes, bytes)
        SELECT zone, decode(repeat('00', 16), 'hex'), decode(repeat('00', 16), 'hex'), count(*),
               sum(octet_length(body)) FROM board_notes
        WHERE NOT EXISTS (SELECT 1 FROM board_zones) GROUP BY zone)sql",
    R"sql(CREATE TABLE IF NOT EXISTS board_keys (
        name TEXT PRIMARY KEY,
        key BYTEA NOT NULL))sql",
    R"sql(CREATE UNLOGGED TABLE IF NOT EXISTS board_used_challenges (
        challenge TEXT PRIMARY KEY,
        expires BIGINT NOT NULL))sql",
    "CREATE INDEX IF NOT EXISTS board_used_challenges_expires ON board_used_challenges (expires)",
    // A batch of requests that only write notes, each zone in one request, in one statement: the
    // zones locked in the order of their keys, the challenges marked, the notes written, then
    // each zone's row made or brought up to date from what it holds, and every limit checked (a
    // zone's notes and bytes, the board's room taken request by request, what the owners and
    // blocks whose zones grew hold together). Any request that would be refused fails the whole
    // statement with SQLSTATE QMB01, a challenge used before with the ledger key's unique
    // violation (its transaction is undone; the relay runs the batch step by step). Returns
    // each zone's row before (nulls: none) and what it holds now.
    R"sql(CREATE OR REPLACE FUNCTION board_write(p_keys bigint[], p_challenges text[], p_expiries bigint[],
        p_zones bytea[], p_addresses bytea[], p_blocks bytea[], p_jobs bigint[], p_note_zones bytea[],
        p_names text[], p_bodies bytea[], p_now bigint, p_oldest bigint, p_quotas bigint[], p_room bigint)
    RETURNS TABLE (o_place bigint, o_owner bytea, o_block bytea, o_notes_before bigint, o_bytes_before bigint,
                   o_notes bigint, o_bytes bigint)
    -- Its statements' plans are made once per connection: planned again for each call, they
    -- would cost more than they run.
    LANGUAGE plpgsql SET plan_cache_mode = force_generic_plan AS $fn$
    DECLARE
        unknown CONSTANT bytea := decode(repeat('00', 16), 'hex');
        r record;
        held record;
        new_owner bytea;
        new_block bytea;
        grew numeric[] := array_fill(0::numeric, ARRAY[(SELECT coalesce(max(j), 0) FROM unnest(p_jobs) AS j)::int]);
        room numeric := p_room;
        owners bytea[] := '{}';
        owner_blocks bytea[] := '{}';
        made bytea[] := '{}';
    BEGIN
        PERFORM pg_advisory_xact_lock(k) FROM unnest(p_keys) AS k;
        -- A challenge used before (or twice here) fails the insert on the ledger's key: a plain
        -- insert costs less than one that looks for a conflict first.
        INSERT INTO board_used_challenges (challenge, expires)
            SELECT c, e FROM unnest(p_challenges, p_expiries) AS t (c, e);
        INSERT INTO board_notes (zone, name, body, written)
            SELECT w.z, w.n, w.b, p_now FROM unnest(p_note_zones, p_names, p_bodies) AS w (z, n, b)
            ON CONFLICT (zone, name) DO UPDATE SET body = EXCLUDED.body, written = EXCLUDED.written;
        FOR r IN
            SELECT a.place, a.zone, a.address, a.block AS asker_block, a.job, bz.zone IS NOT NULL AS had,
                   bz.owner, bz.block, bz.notes AS notes_before, bz.bytes AS bytes_before, h.notes, h.bytes
            FROM unnest(p_zones, p_addresses, p_blocks, p_jobs) WITH ORDINALITY AS a (zone, address, block, job, place)
            LEFT JOIN board_zones bz ON bz.zone = a.zone
            CROSS JOIN LATERAL (SELECT count(*) AS notes, coalesce(sum(octet_length(bn.body)), 0)::bigint AS bytes
                                FROM board_notes bn WHERE bn.zone = a.zone AND bn.written + 0 >= p_oldest) h
            ORDER BY a.place
        LOOP
            IF r.notes > p_quotas[1] OR r.bytes > p_quotas[2] THEN
                RAISE EXCEPTION 'a zone is full' USING ERRCODE = 'QMB01';
            END IF;
            grew[r.job] := grew[r.job] + r.bytes - coalesce(r.bytes_before, 0);
            IF r.had AND r.owner <> unknown THEN
                new_owner := r.owner;
                new_block := r.block;
            ELSE
                new_owner := r.address;
                new_block := r.asker_block;
                made := made || r.address;
            END IF;
            IF NOT r.had OR r.owner <> new_owner OR r.block <> new_block OR r.notes_before <> r.notes
               OR r.bytes_before <> r.bytes THEN
                INSERT INTO board_zones (zone, owner, block, notes, bytes) VALUES (r.zone, new_owner, new_block, r.notes, r.bytes)
                ON CONFLICT (zone) DO UPDATE SET owner = EXCLUDED.owner, block = EXCLUDED.block, notes = EXCLUDED.notes,
                    bytes = EXCLUDED.bytes;
            END IF;
            IF (NOT r.had OR r.bytes > r.bytes_before) AND new_owner <> unknown AND NOT new_owner = ANY (owners) THEN
                owners := owners || new_owner;
                owner_blocks := owner_blocks || new_block;
            END IF;
            o_place := r.place;
            o_owner := r.owner;
            o_block := r.block;
            o_notes_before := r.notes_before;
            o_bytes_before := r.bytes_before;
            o_notes := r.notes;
            o_bytes := r.bytes;
            RETURN NEXT;
        END LOOP;
        FOR i IN 1 .. coalesce(cardinality(grew), 0) LOOP
            IF grew[i] > 0 AND grew[i] > room THEN
                RAISE EXCEPTION 'the board is full' USING ERRCODE = 'QMB01';
            END IF;
            room := room - grew[i];
        END LOOP;
        FOR i IN 1 .. coalesce(cardinality(owners), 0) LOOP
            SELECT count(*) AS zones, coalesce(sum(bz.bytes), 0) AS bytes INTO held
                FROM board_zones bz WHERE bz.owner = owners[i];
            IF (owners[i] = ANY (made) AND held.zones > p_quotas[3]) OR held.bytes > p_quotas[4] THEN
                RAISE EXCEPTION 'an address holds too many notes' USING ERRCODE = 'QMB01';
            END IF;
            IF owner_blocks[i] <> owners[i] THEN
                SELECT count(*) AS zones, coalesce(sum(bz.bytes), 0) AS bytes INTO held
                    FROM board_zones bz WHERE bz.block = owner_blocks[i];
                IF (owners[i] = ANY (made) AND held.zones > p_quotas[3]::numeric * p_quotas[5])
                   OR held.bytes > p_quotas[4]::numeric * p_quotas[5] THEN
                    RAISE EXCEPTION 'a block holds too many notes' USING ERRCODE = 'QMB01';
                END IF;
            END IF;
        END LOOP;
    END
    $fn$)sql",
    "SELECT pg_advisory_unlock(727170)",
};

}  // namespace

std::span<const char* const> postgres_schema() { return statements; }

}  // namespace qm::relay::board
