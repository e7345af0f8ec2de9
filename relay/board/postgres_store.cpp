// The note store in PostgreSQL, shared by every relay behind one load balancer: writers of a
// zone are serialised by transaction-scoped advisory locks, commits are synchronous, and each
// change is announced with NOTIFY so that the other relays can wake their watchers. The relays
// share the key that signs their challenges and, in an unlogged table (no durable commit), the
// challenges used. A connection that is lost (the server restarted, or ended it) is opened
// again on the next use; after a failed attempt the next waits a little longer, up to 2 s.
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/crypto/crypto.h"
#include "relay/board/postgres_common.h"
#include "relay/board/store_session.h"

namespace qm::relay::board {

namespace {

// The statements a store runs, prepared once per connection.
enum class Sql {
    all, read, read_many, write, create, remove, usage, zone, put_zone, drop_zone, owner_usage, block_usage, total,
    expired_zones, remove_expired, expire_challenges, take_challenges, announce, lock, begin, commit,
    savepoint_batch, savepoint_request, release_batch, release_request, rollback_to_batch, rollback_to_request,
    zones_many, write_many, usage_many, xid, xid_status, write_batch, count
};

constexpr const char* sql_text[] = {
    "SELECT name, body FROM board_notes WHERE zone = $1 AND written >= $2",
    "SELECT body, written FROM board_notes WHERE zone = $1 AND name = $2 AND written >= $3",
    // Many names at once, each found by the primary key: the rows that are there, with their
    // place among the names asked.
    "SELECT asked.place, notes.body, notes.written "
    "FROM unnest($1::bytea[], $2::text[]) WITH ORDINALITY AS asked (zone, name, place) "
    "JOIN board_notes notes ON notes.zone = asked.zone AND notes.name = asked.name WHERE notes.written >= $3",
    "INSERT INTO board_notes (zone, name, body, written) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (zone, name) DO UPDATE SET body = EXCLUDED.body, written = EXCLUDED.written",
    "INSERT INTO board_notes (zone, name, body, written) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (zone, name) DO UPDATE SET body = EXCLUDED.body, written = EXCLUDED.written "
    "WHERE board_notes.written < $5",
    "DELETE FROM board_notes WHERE zone = $1 AND name = $2",
    // What a zone holds, found by the primary key alone: `written + 0` keeps the planner from
    // joining the index of times to it, which would read the times of every note on the board
    // (live ones all pass) for each zone counted.
    "SELECT count(*), coalesce(sum(octet_length(body)), 0)::bigint FROM board_notes WHERE zone = $1 AND written + 0 >= $2",
    "SELECT owner, block, notes, bytes FROM board_zones WHERE zone = $1",
    "INSERT INTO board_zones (zone, owner, block, notes, bytes) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (zone) DO UPDATE SET owner = EXCLUDED.owner, block = EXCLUDED.block, notes = EXCLUDED.notes, "
    "bytes = EXCLUDED.bytes",
    "DELETE FROM board_zones WHERE zone = $1",
    "SELECT count(*), coalesce(sum(bytes), 0)::bigint FROM board_zones WHERE owner = $1",
    "SELECT count(*), coalesce(sum(bytes), 0)::bigint FROM board_zones WHERE block = $1",
    "SELECT coalesce(sum(bytes), 0)::bigint FROM board_zones",
    "SELECT DISTINCT zone FROM board_notes WHERE written < $1 ORDER BY zone LIMIT $2",
    "DELETE FROM board_notes WHERE zone = $1 AND written < $2",
    "DELETE FROM board_used_challenges WHERE expires < $1",
    "INSERT INTO board_used_challenges (challenge, expires) SELECT * FROM unnest($1::text[], $2::bigint[]) "
    "ON CONFLICT DO NOTHING RETURNING challenge",
    // One notification per payload, and the zones' locks in the order of their keys (the
    // array's), in one statement each. The notifications' own transaction commits without
    // waiting for the disk: it keeps nothing (the notes were committed before it), and every
    // transaction that notifies holds one lock of the whole server until its commit is done,
    // so a commit that waited for the disk there would hold every other relay's and writer's.
    "SELECT set_config('synchronous_commit', 'off', true), pg_notify($1, payload) FROM unnest($2::text[]) AS payload",
    "SELECT pg_advisory_xact_lock(key) FROM unnest($1::bigint[]) AS key",
    // The transaction's own statements, prepared like the rest: parsed once per connection.
    "BEGIN",
    "COMMIT",
    "SAVEPOINT batch",
    "SAVEPOINT request",
    "RELEASE SAVEPOINT batch",
    "RELEASE SAVEPOINT request",
    "ROLLBACK TO SAVEPOINT batch",
    "ROLLBACK TO SAVEPOINT request",
    // Many zones' rows, notes and usages in a statement each (a batch's zones, each once): the
    // rows that are there and each zone's usage, with their place among the zones asked. Each
    // zone's usage is its own lookup by the primary key, as a zone's alone.
    "SELECT asked.place, zones.owner, zones.block, zones.notes, zones.bytes "
    "FROM unnest($1::bytea[]) WITH ORDINALITY AS asked (zone, place) JOIN board_zones zones ON zones.zone = asked.zone",
    "INSERT INTO board_notes (zone, name, body, written) SELECT zone, name, body, $4 "
    "FROM unnest($1::bytea[], $2::text[], $3::bytea[]) AS written (zone, name, body) "
    "ON CONFLICT (zone, name) DO UPDATE SET body = EXCLUDED.body, written = EXCLUDED.written",
    "SELECT asked.place, held.notes, held.bytes FROM unnest($1::bytea[]) WITH ORDINALITY AS asked (zone, place), "
    "LATERAL (SELECT count(*) AS notes, coalesce(sum(octet_length(body)), 0)::bigint AS bytes FROM board_notes "
    "WHERE zone = asked.zone AND written + 0 >= $2) held",
    // A write transaction's id, and later what became of it: "committed", "aborted" or "in progress".
    "SELECT txid_current()",
    "SELECT txid_status($1)",
    "SELECT * FROM board_write($1::bigint[], $2::text[], $3::bigint[], $4::bytea[], $5::bytea[], $6::bytea[], "
    "$7::bigint[], $8::bytea[], $9::text[], $10::bytea[], $11, $12, $13::bigint[], $14)",
};
static_assert(std::size(sql_text) == static_cast<std::size_t>(Sql::count));
constexpr const char* statement_names[] = {"s0",  "s1",  "s2",  "s3",  "s4",  "s5",  "s6",  "s7",  "s8",  "s9",
                                           "s10", "s11", "s12", "s13", "s14", "s15", "s16", "s17", "s18", "s19",
                                           "s20", "s21", "s22", "s23", "s24", "s25", "s26", "s27", "s28", "s29",
                                           "s30", "s31", "s32"};
static_assert(std::size(statement_names) == static_cast<std::size_t>(Sql::count));

// A query's parameters, all in binary (texts are their bytes, numbers int8), pointing at the
// caller's values: libpq copies them when the query is queued, so a Params lives only for the
// call that sends it.
class Params {
public:
    static constexpr std::size_t most = 14;
    Params& bytes(const void* data, std::size_t size) {
        // A null value is the database's NULL: an empty value (an empty note) points at "".
        values_[count_] = size > 0 ? static_cast<const char*>(data) : "";
        lengths_[count_] = static_cast<int>(size);
        ++count_;
        return *this;
    }
    template <std::size_t N>
    Params& fixed(const std::array<std::uint8_t, N>& value) {
        return bytes(value.data(), N);
    }
    Params& bytes(const Bytes& data) { return bytes(data.data(), data.size()); }
    Params& text(std::string_view value) { return bytes(value.data(), value.size()); }
    Params& number(std::int64_t value) {
        auto& slot = numbers_[count_];
        for (int i = 7; i >= 0; --i, value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) >> 8))
            slot[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
        return bytes(slot.data(), slot.size());
    }

    int count() const { return static_cast<int>(count_); }
    const char* const* values() const { return values_.data(); }
    const int* lengths() const { return lengths_.data(); }
    static const int* formats() {
        static constexpr int binary[most] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        return binary;
    }

private:
    std::size_t count_ = 0;
    std::array<const char*, most> values_{};
    std::array<int, most> lengths_{};
    std::array<std::array<char, 8>, most> numbers_{};
};

// A one-dimensional array in PostgreSQL's binary form, written into `out` (kept from one
// statement to the next, so that its room is not allocated again): elements of the type
// `element` (an OID).
class BinaryArray {
public:
    static constexpr std::uint32_t bytea = 17, int8 = 20, text = 25;
    BinaryArray(std::string& out, std::uint32_t element, std::size_t count) : out_(out) {
        out_.clear();
        // Dimensions, no nulls, the element type; the one dimension's size and lower bound.
        for (const std::uint32_t word : {1u, 0u, element, static_cast<std::uint32_t>(count), 1u}) put(word);
    }
    BinaryArray& add(const void* data, std::size_t size) {
        put(static_cast<std::uint32_t>(size));
        out_.append(static_cast<const char*>(data), size);
        return *this;
    }
    BinaryArray& add(std::string_view value) { return add(value.data(), value.size()); }
    BinaryArray& add(std::int64_t value) {
        put(8);
        put(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32));
        put(static_cast<std::uint32_t>(value));
        return *this;
    }

private:
    void put(std::uint32_t word) {
        const char bytes[4] = {static_cast<char>(word >> 24), static_cast<char>(word >> 16), static_cast<char>(word >> 8),
                               static_cast<char>(word)};
        out_.append(bytes, 4);
    }
    std::string& out_;
};

// Reading a result's fields.
Bytes bytes_of(const PGresult* result, int row, int column) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(result, row, column));
    return Bytes(data, data + PQgetlength(result, row, column));
}
template <std::size_t N>
std::array<std::uint8_t, N> fixed_of(const PGresult* result, int row, int column) {
    std::array<std::uint8_t, N> out{};
    if (PQgetlength(result, row, column) == static_cast<int>(N)) std::memcpy(out.data(), PQgetvalue(result, row, column), N);
    return out;
}
std::string text_of(const PGresult* result, int row, int column) {
    return std::string(PQgetvalue(result, row, column), PQgetlength(result, row, column));
}
// A binary int8.
std::int64_t integer_of(const PGresult* result, int row, int column) {
    std::uint64_t value = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(result, row, column));
    if (PQgetlength(result, row, column) != 8) return 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | data[i];
    return static_cast<std::int64_t>(value);
}
int affected_of(const PGresult* result) { return std::atoi(PQcmdTuples(const_cast<PGresult*>(result))); }

// A connection in pipeline mode: statements are sent without waiting, and their results read
// in order at the next sync.
PGconn* connect(const std::string& url) {
    PGconn* connection = PQconnectdb(url.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        // The message may name the server and the user, never the password.
        const std::string why = last_error(connection);
        PQfinish(connection);
        throw StoreError("cannot connect to the note database: " + why, StoreError::Fault::lost);
    }
    return connection;
}

// How long one round of statements may take before the connection is given up as lost.
constexpr int round_limit_ms = 15'000;

class PostgresStore final : public StoreSession {
public:
    PostgresStore(const std::string& url, std::string origin) : url_(url), origin_(std::move(origin)) {
        PGconn* connection = connect(url);
        for (const char* statement : postgres_schema()) {
            PGresult* prepared = PQexec(connection, statement);
            const auto status = PQresultStatus(prepared);
            PQclear(prepared);
            if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
                const auto why = last_error(connection);
                PQfinish(connection);
                throw StoreError("cannot prepare the note database: " + why);
            }
        }
        PQfinish(connection);
        live();
    }
    ~PostgresStore() override {
        if (connection_) PQfinish(connection_);
    }

    std::uint64_t total_bytes() override {
        std::uint64_t total = 0;
        send(Sql::total, Params(), [&](const PGresult* r) { total = static_cast<std::uint64_t>(integer_of(r, 0, 0)); });
        flush();
        return total;
    }
    void probe() override { total_bytes(); }
    bool shares_challenges() const override { return true; }
    void database_back() override { back_ = true; }
    ChallengeKey challenge_key() override {
        ChallengeKey fresh{};
        crypto::random_bytes(fresh);
        // The first relay's key stays; every other relay takes it.
        std::optional<ChallengeKey> key;
        send_sql("INSERT INTO board_keys (name, key) VALUES ('challenge', $1) ON CONFLICT DO NOTHING",
                 Params().fixed(fresh), {});
        send_sql("SELECT key FROM board_keys WHERE name = 'challenge'", Params(), [&](const PGresult* r) {
            if (PQntuples(r) == 1 && PQgetlength(r, 0, 0) == 32) key = fixed_of<32>(r, 0, 0);
        });
        flush();
        if (!key) throw StoreError("the note database holds no challenge key");
        return *key;
    }

private:
    using Handler = std::function<void(const PGresult*)>;

    // The connection, opened again when it was lost; after a failed attempt the next one
    // waits a little longer (0.1 s doubling to 2 s) and calls meanwhile fail at once.
    PGconn* live() {
        if (connection_ && PQstatus(connection_) == CONNECTION_OK && !ended_while_idle()) return connection_;
        // A transaction's statements never go on without the transaction.
        if (in_transaction_) lose("the connection was lost");
        const auto now = std::chrono::steady_clock::now();
        if (back_.exchange(false)) retry_at_ = {};
        if (now < retry_at_) throw StoreError("the note database is not reachable: " + unreachable_, StoreError::Fault::lost);
        drop_connection();
        try {
            connection_ = connect(url_);
            PQclear(PQexec(connection_, "SET client_min_messages = warning"));
            if (PQsetnonblocking(connection_, 1) != 0 || PQenterPipelineMode(connection_) != 1)
                throw StoreError("cannot talk to the note database: " + last_error(connection_), StoreError::Fault::lost);
            pause_ = std::chrono::milliseconds(100);
            retry_at_ = {};
        } catch (const StoreError& error) {
            drop_connection();
            unreachable_ = error.what();
            retry_at_ = now + pause_;
            pause_ = std::min(pause_ * 2, std::chrono::milliseconds(2000));
            throw;
        }
        return connection_;
    }

    // Whether the server ended the connection while nothing was under way on it (a restart,
    // pg_terminate_backend): it said so and closed, and no statement has been sent since. Such a
    // connection is opened again before a statement goes on it, instead of failing the statement.
    bool ended_while_idle() {
        if (in_transaction_ || queued_ || syncs_ > 0 || !handlers_.empty()) return false;
        pollfd fd{PQsocket(connection_), POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0) return false;
        return !PQconsumeInput(connection_) || PQstatus(connection_) != CONNECTION_OK;
    }

    void drop_connection() {
        if (connection_) PQfinish(connection_);
        connection_ = nullptr;
        prepared_.fill(Prepared::no);
        handlers_.clear();
        queued_ = false;
        syncs_ = behind_ = behind_handlers_ = 0;
    }

    [[noreturn]] void lose(const std::string& why) {
        StoreError error("the note database failed: " + why, StoreError::Fault::lost);
        // The server said it ended the connection in answer to a statement before the commit:
        // the statements after it, the commit among them, never ran. Nor did they when it was
        // lost before the answers of a round sent behind (an announcement) were all read: the
        // server answers in order, and a closed connection still gives what was sent before.
        error.committing = committing_ && behind_ == 0 && !(terminated_ && terminated_at_ <= commit_at_);
        drop_connection();
        throw error;
    }

    // Queues a prepared statement and what to do with its result.
    void send(Sql which, const Params& params, Handler handler) {
        auto* connection = live();
        const auto index = static_cast<std::size_t>(which);
        const char* name = statement_names[index];
        if (prepared_[index] == Prepared::no) {
            if (!PQsendPrepare(connection, name, sql_text[index], 0, nullptr)) lose(last_error(connection));
            queued_ = true;
            handlers_.push_back([this, index](const PGresult*) { prepared_[index] = Prepared::yes; });
            prepared_[index] = Prepared::sent;
        }
        if (!PQsendQueryPrepared(connection, name, params.count(), params.values(), params.lengths(), Params::formats(),
                                 1))
            lose(last_error(connection));
        queued_ = true;
        handlers_.push_back(std::move(handler));
    }

    void send_sql(const char* sql, const Params& params, Handler handler) {
        auto* connection = live();
        if (!PQsendQueryParams(connection, sql, params.count(), nullptr, params.values(), params.lengths(),
                               Params::formats(), 1))
            lose(last_error(connection));
        queued_ = true;
        handlers_.push_back(std::move(handler));
    }

    // Waits until the connection can be read (or written, while libpq has bytes to send).
    void wait(bool writing) {
        pollfd fd{PQsocket(connection_), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        const int ready = ::poll(&fd, 1, round_limit_ms);
        if (ready == 0) lose("no answer within " + std::to_string(round_limit_ms / 1000) + " s");
        if (ready < 0 && errno != EINTR) lose(std::strerror(errno));
    }

    // Sends what is queued, then reads every result in order until the sync's (first those of
    // the rounds sent behind, whose failures are nobody's).
    void flush() override {
        if (!queued_) return;
        auto* connection = connection_;
        if (!connection || PQpipelineSync(connection) != 1) lose(last_error(connection));
        queued_ = false;
        ++syncs_;
        std::size_t& next = read_;
        next = 0;
        terminated_ = false;
        failed_state_.clear();
        failed_constraint_.clear();
        std::string failure;
        for (bool synced = false; !synced;) {
            const int sending = PQflush(connection);
            if (sending < 0) lose(last_error(connection));
            while (!synced && !PQisBusy(connection)) {
                PGresult* result = PQgetResult(connection);
                if (!result) {
                    ++next;  // the end of one statement's results
                    continue;
                }
                const auto status = PQresultStatus(result);
                if (status == PGRES_PIPELINE_SYNC) {
                    synced = --syncs_ == 0;
                    if (behind_ > 0) --behind_;
                } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                    if (next < handlers_.size() && handlers_[next]) handlers_[next](result);
                } else if (behind_ > 0) {
                    // A round sent behind a commit failed: what it announced is lost, what the
                    // commit kept stays kept.
                } else if (failure.empty() && status != PGRES_PIPELINE_ABORTED) {
                    // 57P01: the server ends the connection (pg_terminate_backend, a shutdown).
                    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
                    terminated_ = state && std::string_view(state) == "57P01";
                    terminated_at_ = next;
                    if (state) failed_state_ = state;
                    const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
                    failed_constraint_ = constraint ? constraint : "";
                    failure = PQresultErrorMessage(result);
                    while (!failure.empty() && (failure.back() == '\n' || failure.back() == ' ')) failure.pop_back();
                } else if (failure.empty()) {
                    failure = "a statement before failed";
                }
                PQclear(result);
            }
            if (synced) break;
            wait(sending == 1);
            if (!PQconsumeInput(connection)) {
                // What came before the connection closed: the server's word that it ended it, if
                // that is what comes next.
                if (failure.empty() && behind_ == 0) {
                    PGresult* last = PQgetResult(connection);
                    const char* state = last ? PQresultErrorField(last, PG_DIAG_SQLSTATE) : nullptr;
                    terminated_ = state && std::string_view(state) == "57P01";
                    terminated_at_ = next;
                    PQclear(last);
                }
                lose(last_error(connection));
            }
        }
        handlers_.clear();
        behind_handlers_ = 0;
        // A statement prepared in a round that failed before it is prepared again.
        for (auto& state : prepared_)
            if (state == Prepared::sent) state = Prepared::no;
        if (PQstatus(connection) != CONNECTION_OK) lose(last_error(connection));
        if (failure.empty() && ends_transaction_) in_transaction_ = false;
        ends_transaction_ = false;
        if (!failure.empty()) {
            StoreError error("the note database failed: " + failure);
            error.committing = committing_;
            throw error;
        }
    }

    // Steps queued together go in one round trip.
    bool reads_together() const override { return true; }
    void begin_read() override {
        send(Sql::begin, Params(), {});
        in_transaction_ = true;
    }
    void end_read() override {
        send(Sql::commit, Params(), {});
        ends_transaction_ = true;
    }
    void begin() override {
        committing_ = false;
        send(Sql::begin, Params(), {});
        in_transaction_ = true;
        // The transaction's id, to ask after it should its commit's answer be lost.
        xid_.reset();
        send(Sql::xid, Params(), [this](const PGresult* r) {
            if (PQntuples(r) == 1) xid_ = integer_of(r, 0, 0);
        });
    }
    std::optional<bool> commit_kept() override {
        // The lost connection's transaction is gone from this side; a new connection asks.
        rollback();
        if (!xid_) return std::nullopt;
        const auto xid = *xid_;
        xid_.reset();
        // The ended connection's server process may still be finishing the commit: asked again
        // until it has, for a few seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        try {
            for (;;) {
                std::optional<std::string> status;
                send(Sql::xid_status, Params().number(xid), [&](const PGresult* r) {
                    if (PQntuples(r) == 1 && !PQgetisnull(r, 0, 0)) status = text_of(r, 0, 0);
                });
                flush();
                if (status == "committed") return true;
                if (status == "aborted") return false;
                if (status != "in progress" || std::chrono::steady_clock::now() > deadline) return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } catch (const StoreError&) {
            rollback();
            return std::nullopt;
        }
    }
    void commit() override {
        // A commit that could not even be queued (the connection had gone) kept nothing.
        send(Sql::commit, Params(), {});
        committing_ = true;
        commit_at_ = handlers_.size() - 1;
        ends_transaction_ = true;
    }
    void send_ahead() override {
        if (!queued_) return;
        // The server answers a round at its sync; the flush that reads it sends the rest.
        if (!connection_ || PQpipelineSync(connection_) != 1) lose(last_error(connection_));
        ++syncs_;
    }
    // Sends what is queued without waiting for its results, which the next flush reads.
    void send_behind() {
        if (!queued_) return;
        auto* connection = connection_;
        if (!connection || PQpipelineSync(connection) != 1) lose(last_error(connection));
        queued_ = false;
        ++syncs_;
        ++behind_;
        behind_handlers_ = handlers_.size();
        for (;;) {
            const int sending = PQflush(connection);
            if (sending < 0) lose(last_error(connection));
            if (sending == 0) return;
            wait(true);
            if (!PQconsumeInput(connection)) lose(last_error(connection));
        }
    }

    void rollback() noexcept override {
        // Outside a transaction, with nothing queued, there is nothing to undo: a round that
        // failed was undone by the server at its sync.
        const bool open = in_transaction_ || queued_;
        committing_ = false;
        // The results of rounds sent behind are still to come, in their order.
        handlers_.resize(behind_handlers_);
        queued_ = false;
        in_transaction_ = ends_transaction_ = false;
        if (!open || !connection_ || PQstatus(connection_) != CONNECTION_OK) return;
        try {
            send_sql("ROLLBACK", Params(), {});
            flush();
        } catch (const StoreError&) {
            // The connection goes; a new one starts without the transaction.
        }
    }
    void savepoint(Mark mark) override {
        send(mark == Mark::batch ? Sql::savepoint_batch : Sql::savepoint_request, Params(), {});
    }
    void release(Mark mark) override {
        send(mark == Mark::batch ? Sql::release_batch : Sql::release_request, Params(), {});
    }
    void rollback_to(Mark mark) override {
        send(mark == Mark::batch ? Sql::rollback_to_batch : Sql::rollback_to_request, Params(), {});
    }
    // The zones' advisory lock keys, in the order every relay takes them.
    static std::vector<std::int64_t> lock_keys(const std::vector<ZoneId>& zones) {
        std::vector<std::int64_t> keys;
        for (const auto& zone : zones) {
            std::int64_t key = 0;
            std::memcpy(&key, zone.data(), sizeof key);
            keys.push_back(key);
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        return keys;
    }
    void lock_zones(const std::vector<ZoneId>& zones) override {
        const auto keys = lock_keys(zones);
        if (keys.empty()) return;
        BinaryArray array(arrays_[0], BinaryArray::int8, keys.size());
        for (const auto key : keys) array.add(key);
        send(Sql::lock, Params().text(arrays_[0]), {});
    }
    bool batch_at_once() const override { return true; }
    bool refused_at_once() const override {
        return failed_state_ == refused_state ||
               (failed_state_ == unique_violation && failed_constraint_ == "board_used_challenges_pkey");
    }
    Later<std::vector<Settled>> write_at_once(const AtOnce& batch) override {
        const auto keys = lock_keys(batch.locks);
        BinaryArray locks(arrays_[0], BinaryArray::int8, keys.size());
        for (const auto key : keys) locks.add(key);
        BinaryArray challenges(arrays_[1], BinaryArray::text, batch.challenges.size()),
            expiries(arrays_[2], BinaryArray::int8, batch.challenges.size());
        for (const auto& [text, expires] : batch.challenges) {
            challenges.add(text);
            expiries.add(expires);
        }
        const auto count = batch.zones.size();
        BinaryArray zones(arrays_[3], BinaryArray::bytea, count), addresses(arrays_[4], BinaryArray::bytea, count),
            blocks(arrays_[5], BinaryArray::bytea, count), jobs(arrays_[6], BinaryArray::int8, count);
        for (const auto& zone : batch.zones) {
            zones.add(zone.zone->data(), zone.zone->size());
            addresses.add(zone.asker->address.data(), zone.asker->address.size());
            blocks.add(zone.asker->block.data(), zone.asker->block.size());
            jobs.add(static_cast<std::int64_t>(zone.job + 1));
        }
        BinaryArray note_zones(arrays_[7], BinaryArray::bytea, batch.notes.size()),
            names(arrays_[8], BinaryArray::text, batch.notes.size()),
            notes(arrays_[9], BinaryArray::bytea, batch.notes.size());
        for (const auto& write : batch.notes) {
            note_zones.add(write.zone->data(), write.zone->size());
            names.add(*write.name);
            notes.add(write.note->data(), write.note->size());
        }
        // Limits past what a bigint holds are as good as none.
        const auto limit = [](std::uint64_t value) {
            return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
        };
        const auto& quotas = *batch.quotas;
        BinaryArray limits(arrays_[10], BinaryArray::int8, 5);
        for (const auto value : {quotas.notes_per_zone, quotas.bytes_per_zone, quotas.zones_per_address})
            limits.add(limit(value));
        limits.add(limit(quotas.bytes_per_address)).add(limit(quotas.block_share));
        Params params;
        for (std::size_t i = 0; i < 11; ++i) {
            params.text(arrays_[i]);
            if (i == 9) params.number(batch.now).number(batch.oldest);
        }
        params.number(batch.room);
        Later<std::vector<Settled>> out;
        send(Sql::write_batch, params, [out, count](const PGresult* r) {
            std::vector<Settled> settled(count);
            for (int row = 0; row < PQntuples(r); ++row) {
                const auto place = integer_of(r, row, 0);
                if (place < 1 || place > static_cast<std::int64_t>(count)) continue;
                auto& zone = settled[static_cast<std::size_t>(place - 1)];
                if (!PQgetisnull(r, row, 1))
                    zone.before = ZoneRow{fixed_of<16>(r, row, 1), fixed_of<16>(r, row, 2),
                                          static_cast<std::size_t>(integer_of(r, row, 3)),
                                          static_cast<std::size_t>(integer_of(r, row, 4))};
                zone.notes = static_cast<std::size_t>(integer_of(r, row, 5));
                zone.bytes = static_cast<std::size_t>(integer_of(r, row, 6));
            }
            out.set(std::move(settled));
        });
        return out;
    }
    Later<std::vector<bool>> take(std::span<const std::pair<std::string, std::int64_t>> challenges) override {
        Later<std::vector<bool>> out;
        std::vector<std::string> texts;
        BinaryArray names(arrays_[0], BinaryArray::text, challenges.size()),
            expiries(arrays_[1], BinaryArray::int8, challenges.size());
        for (const auto& [text, expires] : challenges) {
            texts.push_back(text);
            names.add(text);
            expiries.add(expires);
        }
        send(Sql::take_challenges, Params().text(arrays_[0]).text(arrays_[1]),
             [out, texts = std::move(texts)](const PGresult* r) {
                 std::unordered_set<std::string> fresh;
                 for (int row = 0; row < PQntuples(r); ++row) fresh.insert(text_of(r, row, 0));
                 std::vector<bool> taken;
                 // A challenge named twice is taken by its first mention alone.
                 for (const auto& text : texts) taken.push_back(fresh.erase(text) > 0);
                 out.set(std::move(taken));
             });
        return out;
    }
    Later<std::map<std::string, Bytes>> all(const ZoneId& zone, std::int64_t oldest) override {
        Later<std::map<std::string, Bytes>> out;
        send(Sql::all, Params().fixed(zone).number(oldest), [out](const PGresult* r) {
            std::map<std::string, Bytes> notes;
            for (int row = 0; row < PQntuples(r); ++row) notes.emplace(text_of(r, row, 0), bytes_of(r, row, 1));
            out.set(std::move(notes));
        });
        return out;
    }
    Later<std::optional<StoredNote>> read_note(const ZoneId& zone, const std::string& name,
                                               std::int64_t oldest) override {
        Later<std::optional<StoredNote>> out;
        send(Sql::read, Params().fixed(zone).text(name).number(oldest), [out](const PGresult* r) {
            if (PQntuples(r) == 0) return out.set(std::nullopt);
            out.set(StoredNote{bytes_of(r, 0, 0), integer_of(r, 0, 1)});
        });
        return out;
    }
    std::vector<Later<std::optional<StoredNote>>> read_notes(std::span<const NoteKey> keys,
                                                             std::int64_t oldest) override {
        if (keys.size() < 2) return StoreSession::read_notes(keys, oldest);
        std::vector<Later<std::optional<StoredNote>>> out(keys.size());
        BinaryArray zones(arrays_[0], BinaryArray::bytea, keys.size()), names(arrays_[1], BinaryArray::text, keys.size());
        for (const auto& key : keys) {
            zones.add(key.zone->data(), key.zone->size());
            names.add(*key.name);
        }
        send(Sql::read_many, Params().text(arrays_[0]).text(arrays_[1]).number(oldest), [out](const PGresult* r) {
            for (const auto& note : out) note.set(std::nullopt);
            for (int row = 0; row < PQntuples(r); ++row) {
                const auto place = integer_of(r, row, 0);
                if (place >= 1 && place <= static_cast<std::int64_t>(out.size()))
                    out[place - 1].set(StoredNote{bytes_of(r, row, 1), integer_of(r, row, 2)});
            }
        });
        return out;
    }
    void write_note(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now) override {
        send(Sql::write, Params().fixed(zone).text(name).bytes(note).number(now), {});
    }
    std::vector<Later<std::optional<ZoneRow>>> zone_rows(std::span<const ZoneId* const> zones) override {
        if (zones.size() < 2) return StoreSession::zone_rows(zones);
        std::vector<Later<std::optional<ZoneRow>>> out(zones.size());
        BinaryArray asked(arrays_[0], BinaryArray::bytea, zones.size());
        for (const auto* zone : zones) asked.add(zone->data(), zone->size());
        send(Sql::zones_many, Params().text(arrays_[0]), [out](const PGresult* r) {
            for (const auto& row : out) row.set(std::nullopt);
            for (int row = 0; row < PQntuples(r); ++row) {
                const auto place = integer_of(r, row, 0);
                if (place >= 1 && place <= static_cast<std::int64_t>(out.size()))
                    out[place - 1].set(ZoneRow{fixed_of<16>(r, row, 1), fixed_of<16>(r, row, 2),
                                               static_cast<std::size_t>(integer_of(r, row, 3)),
                                               static_cast<std::size_t>(integer_of(r, row, 4))});
            }
        });
        return out;
    }
    void write_notes(std::span<const NoteWrite> writes, std::int64_t now) override {
        if (writes.size() < 2) return StoreSession::write_notes(writes, now);
        BinaryArray zones(arrays_[0], BinaryArray::bytea, writes.size()), names(arrays_[1], BinaryArray::text, writes.size()),
            notes(arrays_[2], BinaryArray::bytea, writes.size());
        for (const auto& write : writes) {
            zones.add(write.zone->data(), write.zone->size());
            names.add(*write.name);
            notes.add(write.note->data(), write.note->size());
        }
        send(Sql::write_many, Params().text(arrays_[0]).text(arrays_[1]).text(arrays_[2]).number(now), {});
    }
    std::vector<Later<std::pair<std::size_t, std::size_t>>> usages(std::span<const ZoneId* const> zones,
                                                                   std::int64_t oldest) override {
        if (zones.size() < 2) return StoreSession::usages(zones, oldest);
        std::vector<Later<std::pair<std::size_t, std::size_t>>> out(zones.size());
        BinaryArray asked(arrays_[0], BinaryArray::bytea, zones.size());
        for (const auto* zone : zones) asked.add(zone->data(), zone->size());
        send(Sql::usage_many, Params().text(arrays_[0]).number(oldest), [out](const PGresult* r) {
            for (int row = 0; row < PQntuples(r); ++row) {
                const auto place = integer_of(r, row, 0);
                if (place >= 1 && place <= static_cast<std::int64_t>(out.size()))
                    out[place - 1].set({static_cast<std::size_t>(integer_of(r, row, 1)),
                                        static_cast<std::size_t>(integer_of(r, row, 2))});
            }
        });
        return out;
    }
    Later<bool> create(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now,
                       std::int64_t oldest) override {
        Later<bool> out;
        send(Sql::create, Params().fixed(zone).text(name).bytes(note).number(now).number(oldest),
             [out](const PGresult* r) { out.set(affected_of(r) == 1); });
        return out;
    }
    Later<bool> remove(const ZoneId& zone, const std::string& name) override {
        Later<bool> out;
        send(Sql::remove, Params().fixed(zone).text(name), [out](const PGresult* r) { out.set(affected_of(r) == 1); });
        return out;
    }
    Later<std::pair<std::size_t, std::size_t>> usage(const ZoneId& zone, std::int64_t oldest) override {
        Later<std::pair<std::size_t, std::size_t>> out;
        send(Sql::usage, Params().fixed(zone).number(oldest), [out](const PGresult* r) {
            out.set({static_cast<std::size_t>(integer_of(r, 0, 0)), static_cast<std::size_t>(integer_of(r, 0, 1))});
        });
        return out;
    }
    Later<std::optional<ZoneRow>> zone_row(const ZoneId& zone) override {
        Later<std::optional<ZoneRow>> out;
        send(Sql::zone, Params().fixed(zone), [out](const PGresult* r) {
            if (PQntuples(r) == 0) return out.set(std::nullopt);
            out.set(ZoneRow{fixed_of<16>(r, 0, 0), fixed_of<16>(r, 0, 1), static_cast<std::size_t>(integer_of(r, 0, 2)),
                            static_cast<std::size_t>(integer_of(r, 0, 3))});
        });
        return out;
    }
    void put_zone(const ZoneId& zone, const ZoneRow& row) override {
        send(Sql::put_zone,
             Params()
                 .fixed(zone)
                 .fixed(row.owner)
                 .fixed(row.block)
                 .number(static_cast<std::int64_t>(row.notes))
                 .number(static_cast<std::int64_t>(row.bytes)),
             {});
    }
    void drop_zone(const ZoneId& zone) override { send(Sql::drop_zone, Params().fixed(zone), {}); }
    Later<Usage> owner_usage(const Owner& owner) override { return usage_of(Sql::owner_usage, owner); }
    Later<Usage> block_usage(const Owner& block) override { return usage_of(Sql::block_usage, block); }
    Later<Usage> usage_of(Sql which, const Owner& key) {
        Later<Usage> out;
        send(which, Params().fixed(key), [out](const PGresult* r) {
            out.set({static_cast<std::size_t>(integer_of(r, 0, 0)), static_cast<std::uint64_t>(integer_of(r, 0, 1))});
        });
        return out;
    }
    // Sent at once, without waiting for the database's answer: the commit's answer does not
    // wait for the notifications.
    void announce(const std::vector<ZoneId>& zones) override {
        if (zones.empty()) return;
        // Each payload "<zone> <origin>".
        BinaryArray payloads(arrays_[0], BinaryArray::text, zones.size());
        for (const auto& zone : zones) payloads.add(zone_text(zone) + " " + origin_);
        send(Sql::announce, Params().text(notify_channel).text(arrays_[0]), {});
        send_behind();
    }
    Later<std::vector<ZoneId>> expired_zones(std::int64_t oldest, std::size_t limit) override {
        Later<std::vector<ZoneId>> out;
        send(Sql::expired_zones, Params().number(oldest).number(static_cast<std::int64_t>(limit)), [out](const PGresult* r) {
            std::vector<ZoneId> zones;
            for (int row = 0; row < PQntuples(r); ++row) zones.push_back(fixed_of<32>(r, row, 0));
            out.set(std::move(zones));
        });
        return out;
    }
    void remove_expired(const ZoneId& zone, std::int64_t oldest) override {
        send(Sql::remove_expired, Params().fixed(zone).number(oldest), {});
    }
    void expire_challenges(std::int64_t now) override { send(Sql::expire_challenges, Params().number(now), {}); }

    std::string url_;
    std::string origin_;
    // Room for the arrays a statement sends.
    std::string arrays_[11];
    PGconn* connection_ = nullptr;
    enum class Prepared : std::uint8_t { no, sent, yes };
    std::array<Prepared, static_cast<std::size_t>(Sql::count)> prepared_{};
    std::vector<Handler> handlers_;
    // Statements were queued since the last sync; syncs sent whose results are still to be read,
    // the first `behind_` of them (with the first `behind_handlers_` handlers) sent behind.
    bool queued_ = false;
    int syncs_ = 0, behind_ = 0;
    std::size_t behind_handlers_ = 0;
    // A transaction is open (its statements must not go to a new connection), and the round
    // being sent ends it; a commit is on its way.
    bool in_transaction_ = false, ends_transaction_ = false, committing_ = false;
    // In the round being read: the results read so far, where the commit's is, and whether (and
    // at which statement) the server said it ended the connection.
    std::size_t read_ = 0, commit_at_ = 0, terminated_at_ = 0;
    bool terminated_ = false;
    std::chrono::steady_clock::time_point retry_at_{};
    std::chrono::milliseconds pause_{100};
    std::atomic<bool> back_{false};
    std::string unreachable_;
    // The write transaction's id, once the server gave it.
    std::optional<std::int64_t> xid_;
    // The SQLSTATE (and the constraint, if one) of the statement that failed in the last round
    // read, and those of a batch written in one step that a limit or a used challenge refused.
    std::string failed_state_, failed_constraint_;
    static constexpr std::string_view refused_state = "QMB01", unique_violation = "23505";
};

}  // namespace

std::unique_ptr<NoteStore> open_postgres_store(const std::string& url, const std::string& origin) {
    return std::make_unique<PostgresStore>(url, origin);
}

}  // namespace qm::relay::board
