// The note store in one SQLite file: WAL journal, synchronous commits (a commit is on disk
// before the answer leaves), writers serialised by BEGIN IMMEDIATE; readers read a snapshot of
// their own beside the writer, without a write lock.
#include <sqlite3.h>

#include "relay/board/store_session.h"

namespace qm::relay::board {

namespace {

// Both tables are stored in the order of their primary key, so a zone's notes lie together and are
// read as one range. board_zones keeps a count and byte sum per zone, so that totals by owner or
// block need not go through the notes.
constexpr const char* sqlite_schema = R"sql(
CREATE TABLE IF NOT EXISTS board_notes (
    zone BLOB NOT NULL,
    name TEXT NOT NULL,
    body BLOB NOT NULL,
    written INTEGER NOT NULL,
    PRIMARY KEY (zone, name)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS board_notes_written ON board_notes (written);
CREATE TABLE IF NOT EXISTS board_zones (
    zone BLOB PRIMARY KEY,
    owner BLOB NOT NULL,
    block BLOB NOT NULL,
    notes INTEGER NOT NULL,
    bytes INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS board_zones_owner ON board_zones (owner);
CREATE INDEX IF NOT EXISTS board_zones_block ON board_zones (block);
)sql";

// Zones written before their rows were kept: counted as they are, owned by nobody yet.
constexpr const char* sqlite_zones_from_notes = R"sql(
INSERT INTO board_zones (zone, owner, block, notes, bytes)
SELECT zone, zeroblob(16), zeroblob(16), count(*), sum(length(body)) FROM board_notes
WHERE NOT EXISTS (SELECT 1 FROM board_zones) GROUP BY zone
)sql";

// One prepared statement, kept and used again. Each use starts with bind() and steps until step()
// returns false; a caller that stops at the first row finishes with run(), since a SELECT left on
// a row keeps its read of the database open.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        // On failure SQLite leaves the statement null, so there is nothing to finalize when the
        // constructor throws.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("cannot prepare a statement: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds the values in order and resets the statement once the caller's use ends.
    template <class... Values>
    Statement& bind(const Values&... values) {
        // SQLite refuses new values on a statement that is still midway, as one may be after an
        // exception, so the reset comes first. A reset keeps the old bindings, hence the second
        // call.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        // Parameters are numbered from 1, result columns from 0.
        int index = 0;
        (bind_one(++index, values), ...);
        return *this;
    }
    // One step: true while a row is there.
    bool step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // A full disk has a fault of its own so that callers can tell it apart; other errors, a
        // lock not obtained in time among them, count as failed.
        const auto fault = rc == SQLITE_FULL ? StoreError::Fault::full : StoreError::Fault::failed;
        throw StoreError(std::string("the database failed: ") + sqlite3_errmsg(db_), fault);
    }
    // Also ends a SELECT whose one row has been read. Column values are gone after it, so they are
    // copied out first.
    void run() {
        while (step()) {
        }
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    Bytes blob(int column) const {
        // A zero-length blob comes back as a null pointer and 0 bytes, which makes an empty range.
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
        return Bytes(data, data + sqlite3_column_bytes(statement_, column));
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> fixed(int column) const {
        std::array<std::uint8_t, N> out{};
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
        // NULL or a blob of another length than N leaves the array zeroed instead of copying too
        // much or too little.
        if (data && sqlite3_column_bytes(statement_, column) == static_cast<int>(N)) std::copy(data, data + N, out.begin());
        return out;
    }
    std::string text(int column) const {
        // The text is fetched before its length, because fetching may convert the value and change
        // the byte count.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return std::string(data ? data : "", sqlite3_column_bytes(statement_, column));
    }

private:
    template <std::size_t N>
    void bind_one(int index, const std::array<std::uint8_t, N>& fixed) {
        // SQLITE_STATIC makes SQLite keep the pointer and take no copy: the bound value has to
        // live until the statement has been stepped to its end.
        sqlite3_bind_blob(statement_, index, fixed.data(), static_cast<int>(N), SQLITE_STATIC);
    }
    void bind_one(int index, const Bytes& bytes) {
        // An empty vector's data may be null, which binds NULL: an empty note is a blob of none.
        if (bytes.empty()) sqlite3_bind_zeroblob(statement_, index, 0);
        else sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    }
    void bind_one(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    void bind_one(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Carries out the steps that StoreSession orders, on one connection. Each step runs when called,
// so the Later values it returns are already filled. The connection is opened without SQLite's own
// mutex, so two threads must not use one store at the same time.
class SqliteStore final : public StoreSession {
public:
    explicit SqliteStore(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            // A failed open usually still yields a handle, which holds the message and has to be
            // closed; it is null only when memory ran out.
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw StoreError("cannot open the note database " + path + ": " + why);
        }
        // A lock held by another connection is waited for up to 10 seconds before the step fails.
        sqlite3_busy_timeout(db_, 10'000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        // The journal goes back to this size after each checkpoint, so it does not keep the
        // room a burst of writes took.
        exec("PRAGMA journal_size_limit=8388608");
        // Taking the write lock first keeps two openers from both finding board_zones empty and
        // both filling it.
        exec("BEGIN IMMEDIATE");
        try {
            exec(sqlite_schema);
            // Adds rows only while board_zones is empty: a zone with notes of 10 and 30 bytes gets
            // notes 2 and bytes 40.
            exec(sqlite_zones_from_notes);
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            // A constructor that throws gets no destructor call, so the connection is closed here.
            sqlite3_close(db_);
            throw;
        }
        // Statements are prepared only now because preparing one that names a table needs the
        // table to exist.
        begin_.emplace(db_, "BEGIN IMMEDIATE");
        begin_read_.emplace(db_, "BEGIN");
        commit_.emplace(db_, "COMMIT");
        for (const auto mark : {Mark::batch, Mark::request}) {
            // A savepoint's name cannot be a bound parameter, so each mark has statements of its
            // own.
            const std::string name = mark == Mark::batch ? "batch" : "request";
            auto& steps = marks_[static_cast<int>(mark)];
            steps[0].emplace(db_, ("SAVEPOINT " + name).c_str());
            steps[1].emplace(db_, ("RELEASE " + name).c_str());
            steps[2].emplace(db_, ("ROLLBACK TO " + name).c_str());
        }
        all_.emplace(db_, "SELECT name, body FROM board_notes WHERE zone = ?1 AND written >= ?2");
        read_.emplace(db_, "SELECT body, written FROM board_notes WHERE zone = ?1 AND name = ?2 AND written >= ?3");
        write_.emplace(db_,
                       "INSERT INTO board_notes (zone, name, body, written) VALUES (?1, ?2, ?3, ?4) "
                       "ON CONFLICT (zone, name) DO UPDATE SET body = excluded.body, written = excluded.written");
        // A note past its lifetime counts as absent and is replaced. With ?5 = 1000, a note
        // written at 999 is overwritten and one written at 1000 stays, which leaves no row
        // changed.
        create_.emplace(db_,
                        "INSERT INTO board_notes (zone, name, body, written) VALUES (?1, ?2, ?3, ?4) "
                        "ON CONFLICT (zone, name) DO UPDATE SET body = excluded.body, written = excluded.written "
                        "WHERE board_notes.written < ?5");
        remove_.emplace(db_, "DELETE FROM board_notes WHERE zone = ?1 AND name = ?2");
        // sum() over no rows is NULL; coalesce turns it into 0 for an empty zone.
        usage_.emplace(db_,
                       "SELECT count(*), coalesce(sum(length(body)), 0) FROM board_notes "
                       "WHERE zone = ?1 AND written >= ?2");
        zone_.emplace(db_, "SELECT owner, block, notes, bytes FROM board_zones WHERE zone = ?1");
        put_zone_.emplace(db_,
                          "INSERT INTO board_zones (zone, owner, block, notes, bytes) VALUES (?1, ?2, ?3, ?4, ?5) "
                          "ON CONFLICT (zone) DO UPDATE SET owner = excluded.owner, block = excluded.block, "
                          "notes = excluded.notes, bytes = excluded.bytes");
        // A zone whose owner stays: its owner's and block's index entries are not written again.
        count_zone_.emplace(db_, "UPDATE board_zones SET notes = ?4, bytes = ?5 WHERE zone = ?1 AND owner = ?2 AND block = ?3");
        drop_zone_.emplace(db_, "DELETE FROM board_zones WHERE zone = ?1");
        owner_usage_.emplace(db_, "SELECT count(*), coalesce(sum(bytes), 0) FROM board_zones WHERE owner = ?1");
        block_usage_.emplace(db_, "SELECT count(*), coalesce(sum(bytes), 0) FROM board_zones WHERE block = ?1");
        total_.emplace(db_, "SELECT coalesce(sum(bytes), 0) FROM board_zones");
        expired_zones_.emplace(db_, "SELECT DISTINCT zone FROM board_notes WHERE written < ?1 ORDER BY zone LIMIT ?2");
        remove_expired_.emplace(db_, "DELETE FROM board_notes WHERE zone = ?1 AND written < ?2");
    }
    ~SqliteStore() override {
        // Statements first: the connection closes only without them.
        for (auto& steps : marks_)
            for (auto& statement : steps) statement.reset();
        // The members' own destructors run only after this body, too late for the close. A
        // statement added to the class has to join this list, or sqlite3_close refuses and the
        // connection stays open.
        for (auto* statement : {&begin_, &begin_read_, &commit_, &all_, &read_,
                                &write_, &create_, &remove_, &usage_, &zone_, &put_zone_, &count_zone_, &drop_zone_, &owner_usage_,
                                &block_usage_, &total_, &expired_zones_, &remove_expired_})
            statement->reset();
        sqlite3_close(db_);
    }

    std::uint64_t total_bytes() override {
        auto& statement = total_->bind();
        // An aggregate without GROUP BY gives exactly one row, even over an empty table, so the
        // result of step() needs no check.
        statement.step();
        const auto total = static_cast<std::uint64_t>(statement.integer(0));
        statement.run();
        return total;
    }
    void probe() override { total_bytes(); }
    // One relay per file: the board keeps its challenges itself.
    bool shares_challenges() const override { return false; }
    ChallengeKey challenge_key() override { return {}; }

private:
    // Runs every statement in the string, which the schema needs: a prepared Statement takes only
    // the first. The message belongs to SQLite's allocator and is freed once copied.
    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string why = error ? error : "unknown error";
            sqlite3_free(error);
            throw StoreError("cannot prepare the note database: " + why);
        }
    }

    // Every step runs at once: nothing waits for a flush.
    void flush() override {}
    // A plain BEGIN takes no snapshot yet; the first SELECT after it does. The reads up to
    // end_read() then see that same state.
    void begin_read() override { begin_read_->bind().run(); }
    void end_read() override {
        // Autocommit is on when no transaction is open. SQLite ends one by itself after some
        // errors, and a COMMIT would then fail.
        if (!sqlite3_get_autocommit(db_)) commit_->bind().run();
    }
    void begin() override { begin_->bind().run(); }
    void commit() override { commit_->bind().run(); }
    void rollback() noexcept override {
        // Goes past Statement, whose step() throws, and ignores the result, because this runs
        // while another error is being handled.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // The second index picks the statement: 0 sets the mark, 1 releases it, 2 rolls back to it.
    // Rolling back leaves the mark in place, so StoreSession releases it afterwards.
    void savepoint(Mark mark) override { marks_[static_cast<int>(mark)][0]->bind().run(); }
    void release(Mark mark) override { marks_[static_cast<int>(mark)][1]->bind().run(); }
    void rollback_to(Mark mark) override { marks_[static_cast<int>(mark)][2]->bind().run(); }
    void lock_zones(const std::vector<ZoneId>&) override {}  // BEGIN IMMEDIATE already holds the one write lock
    // Not asked for: the board keeps the ledger of a store it does not share.
    Later<std::vector<bool>> take(std::span<const std::pair<std::string, std::int64_t>> challenges) override {
        // True means not used before, so StoreSession goes on with each request.
        return Later(std::vector<bool>(challenges.size(), true));
    }
    Later<std::map<std::string, Bytes>> all(const ZoneId& zone, std::int64_t oldest) override {
        std::map<std::string, Bytes> notes;
        auto& statement = all_->bind(zone, oldest);
        while (statement.step()) notes.emplace(statement.text(0), statement.blob(1));
        return Later(std::move(notes));
    }
    Later<std::optional<StoredNote>> read_note(const ZoneId& zone, const std::string& name,
                                               std::int64_t oldest) override {
        auto& statement = read_->bind(zone, name, oldest);
        if (!statement.step()) return Later(std::optional<StoredNote>());
        StoredNote note{statement.blob(0), statement.integer(1)};
        // The primary key allows one row at most; this finishes the statement after the note has
        // been copied.
        statement.run();
        return Later(std::optional<StoredNote>(std::move(note)));
    }
    void write_note(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now) override {
        write_->bind(zone, name, note, now).run();
    }
    Later<bool> create(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now,
                       std::int64_t oldest) override {
        create_->bind(zone, name, note, now, oldest).run();
        // Counts the rows of the latest INSERT, UPDATE or DELETE, so it is read before another
        // write runs: 1 when the note was made or replaced an expired one, 0 when a live note
        // stood in the way.
        return Later(sqlite3_changes(db_) == 1);
    }
    Later<bool> remove(const ZoneId& zone, const std::string& name) override {
        remove_->bind(zone, name).run();
        // Lifetime is not looked at: removing an expired note that is still stored also gives
        // true.
        return Later(sqlite3_changes(db_) == 1);
    }
    Later<std::pair<std::size_t, std::size_t>> usage(const ZoneId& zone, std::int64_t oldest) override {
        // Counts live notes only, so expired ones not yet deleted do not weigh on the zone's
        // limits.
        auto& statement = usage_->bind(zone, oldest);
        statement.step();
        const auto out = std::pair{static_cast<std::size_t>(statement.integer(0)),
                                   static_cast<std::size_t>(statement.integer(1))};
        statement.run();
        return Later(out);
    }
    Later<std::optional<ZoneRow>> zone_row(const ZoneId& zone) override {
        auto& statement = zone_->bind(zone);
        if (!statement.step()) return Later(std::optional<ZoneRow>());
        ZoneRow row{statement.fixed<16>(0), statement.fixed<16>(1), static_cast<std::size_t>(statement.integer(2)),
                    static_cast<std::size_t>(statement.integer(3))};
        statement.run();
        return Later(std::optional<ZoneRow>(row));
    }
    void put_zone(const ZoneId& zone, const ZoneRow& row) override {
        const auto notes = static_cast<std::int64_t>(row.notes), bytes = static_cast<std::int64_t>(row.bytes);
        // Changes no row when the zone has none or when its owner or block differs; the upsert
        // then writes the whole row. A zone that keeps its owner ends here with one row changed.
        count_zone_->bind(zone, row.owner, row.block, notes, bytes).run();
        if (sqlite3_changes(db_) == 0) put_zone_->bind(zone, row.owner, row.block, notes, bytes).run();
    }
    void drop_zone(const ZoneId& zone) override { drop_zone_->bind(zone).run(); }
    Later<Usage> owner_usage(const Owner& owner) override { return Later(usage_of(*owner_usage_, owner)); }
    Later<Usage> block_usage(const Owner& block) override { return Later(usage_of(*block_usage_, block)); }
    // Serves owners and blocks alike, as both queries give a zone count and a byte sum. It sees
    // rows put earlier in the same transaction, which the check of shares after a write depends
    // on.
    Usage usage_of(Statement& query, const Owner& key) {
        auto& statement = query.bind(key);
        statement.step();
        const Usage out{static_cast<std::size_t>(statement.integer(0)), static_cast<std::uint64_t>(statement.integer(1))};
        statement.run();
        return out;
    }
    void announce(const std::vector<ZoneId>&) override {}  // one relay per file: it tells its own watchers
    // At most `limit` zones, each once. expire() takes a shorter list as the sign that no further
    // turn is needed.
    Later<std::vector<ZoneId>> expired_zones(std::int64_t oldest, std::size_t limit) override {
        std::vector<ZoneId> zones;
        auto& statement = expired_zones_->bind(oldest, static_cast<std::int64_t>(limit));
        while (statement.step()) zones.push_back(statement.fixed<32>(0));
        return Later(std::move(zones));
    }
    // Deletes notes alone; expire() then counts the zone again and updates or drops its row.
    void remove_expired(const ZoneId& zone, std::int64_t oldest) override { remove_expired_->bind(zone, oldest).run(); }
    void expire_challenges(std::int64_t) override {}

    sqlite3* db_ = nullptr;
    // Each mark's SAVEPOINT, RELEASE and ROLLBACK TO.
    std::optional<Statement> marks_[2][3];
    // Optional because they can be prepared only in the constructor's body, once the connection is
    // open and the tables exist.
    std::optional<Statement> begin_, begin_read_, commit_, all_, read_, write_,
        create_, remove_, usage_, zone_, put_zone_, count_zone_, drop_zone_, owner_usage_, block_usage_, total_, expired_zones_,
        remove_expired_;
};

}  // namespace

// Creates the file and its tables when they are not there; throws StoreError when the database
// cannot be opened or prepared. Each call opens a connection of its own.
std::unique_ptr<NoteStore> open_sqlite_store(const std::string& path) { return std::make_unique<SqliteStore>(path); }

}  // namespace qm::relay::board
