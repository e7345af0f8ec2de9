// The note store in one SQLite file: WAL journal, synchronous commits (a commit is on disk
// before the answer leaves), writers serialised by BEGIN IMMEDIATE.
#include <sqlite3.h>

#include "relay/board/store_session.h"

namespace qm::relay::board {

namespace {

constexpr const char* sqlite_schema = R"sql(
CREATE TABLE IF NOT EXISTS board_notes (
    zone BLOB NOT NULL,
    name TEXT NOT NULL,
    body BLOB NOT NULL,
    written INTEGER NOT NULL,
    PRIMARY KEY (zone, name)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS board_notes_written ON board_notes (written);
CREATE TABLE IF NOT EXISTS board_challenges (
    challenge TEXT PRIMARY KEY,
    expires INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS board_challenges_expires ON board_challenges (expires);
)sql";

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("cannot prepare a statement: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds the values in order and resets the statement once the caller's use ends.
    template <class... Values>
    Statement& bind(const Values&... values) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        int index = 0;
        (bind_one(++index, values), ...);
        return *this;
    }
    // One step: true while a row is there.
    bool step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError(std::string("the database failed: ") + sqlite3_errmsg(db_));
    }
    void run() {
        while (step()) {
        }
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    Bytes blob(int column) const {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
        return Bytes(data, data + sqlite3_column_bytes(statement_, column));
    }
    std::string text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return std::string(data ? data : "", sqlite3_column_bytes(statement_, column));
    }

private:
    void bind_one(int index, const ZoneId& zone) {
        sqlite3_bind_blob(statement_, index, zone.data(), static_cast<int>(zone.size()), SQLITE_STATIC);
    }
    void bind_one(int index, const Bytes& bytes) {
        sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    }
    void bind_one(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    void bind_one(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

class SqliteStore final : public StoreSession {
public:
    explicit SqliteStore(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw StoreError("cannot open the note database " + path + ": " + why);
        }
        sqlite3_busy_timeout(db_, 10'000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec(sqlite_schema);
        begin_.emplace(db_, "BEGIN IMMEDIATE");
        commit_.emplace(db_, "COMMIT");
        take_.emplace(db_, "DELETE FROM board_challenges WHERE challenge = ?1 AND expires >= ?2");
        add_.emplace(db_, "INSERT INTO board_challenges (challenge, expires) VALUES (?1, ?2)");
        all_.emplace(db_, "SELECT name, body FROM board_notes WHERE zone = ?1 AND written >= ?2");
        read_.emplace(db_, "SELECT body FROM board_notes WHERE zone = ?1 AND name = ?2 AND written >= ?3");
        write_.emplace(db_,
                       "INSERT INTO board_notes (zone, name, body, written) VALUES (?1, ?2, ?3, ?4) "
                       "ON CONFLICT (zone, name) DO UPDATE SET body = excluded.body, written = excluded.written");
        create_.emplace(db_,
                        "INSERT INTO board_notes (zone, name, body, written) VALUES (?1, ?2, ?3, ?4) "
                        "ON CONFLICT (zone, name) DO UPDATE SET body = excluded.body, written = excluded.written "
                        "WHERE board_notes.written < ?5");
        remove_.emplace(db_, "DELETE FROM board_notes WHERE zone = ?1 AND name = ?2");
        usage_.emplace(db_,
                       "SELECT count(*), coalesce(sum(length(body)), 0) FROM board_notes "
                       "WHERE zone = ?1 AND written >= ?2");
        expire_challenges_.emplace(db_, "DELETE FROM board_challenges WHERE expires < ?1");
        expire_notes_.emplace(db_, "DELETE FROM board_notes WHERE written < ?1");
    }
    ~SqliteStore() override {
        // Statements first: the connection closes only without them.
        begin_.reset(), commit_.reset(), take_.reset(), add_.reset(), all_.reset(), read_.reset();
        write_.reset(), create_.reset(), remove_.reset(), usage_.reset(), expire_challenges_.reset();
        expire_notes_.reset();
        sqlite3_close(db_);
    }

    void add_challenge(const std::string& challenge, std::int64_t expires) override {
        add_->bind(challenge, expires).run();
    }
    bool take_challenge(const std::string& challenge, std::int64_t now) override {
        take_->bind(challenge, now).run();
        return sqlite3_changes(db_) == 1;
    }
    void expire(std::int64_t now, std::int64_t oldest) override {
        expire_challenges_->bind(now).run();
        expire_notes_->bind(oldest).run();
    }

private:
    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string why = error ? error : "unknown error";
            sqlite3_free(error);
            throw StoreError("cannot prepare the note database: " + why);
        }
    }

    void begin() override { begin_->bind().run(); }
    void commit() override { commit_->bind().run(); }
    void rollback() noexcept override {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool take(const std::string& challenge, std::int64_t now) override { return take_challenge(challenge, now); }
    void lock_zone(const ZoneId&) override {}  // BEGIN IMMEDIATE already holds the one write lock
    std::map<std::string, Bytes> all(const ZoneId& zone, std::int64_t oldest) override {
        std::map<std::string, Bytes> notes;
        auto& statement = all_->bind(zone, oldest);
        while (statement.step()) notes.emplace(statement.text(0), statement.blob(1));
        return notes;
    }
    std::optional<Bytes> read(const ZoneId& zone, const std::string& name, std::int64_t oldest) override {
        auto& statement = read_->bind(zone, name, oldest);
        if (!statement.step()) return std::nullopt;
        auto note = statement.blob(0);
        statement.run();
        return note;
    }
    void write(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now) override {
        write_->bind(zone, name, note, now).run();
    }
    bool create(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now,
                std::int64_t oldest) override {
        create_->bind(zone, name, note, now, oldest).run();
        return sqlite3_changes(db_) == 1;
    }
    bool remove(const ZoneId& zone, const std::string& name) override {
        remove_->bind(zone, name).run();
        return sqlite3_changes(db_) == 1;
    }
    std::pair<std::size_t, std::size_t> usage(const ZoneId& zone, std::int64_t oldest) override {
        auto& statement = usage_->bind(zone, oldest);
        statement.step();
        const auto out = std::pair{static_cast<std::size_t>(statement.integer(0)),
                                   static_cast<std::size_t>(statement.integer(1))};
        statement.run();
        return out;
    }
    void announce(const ZoneId&) override {}  // one relay per file: it tells its own watchers

    sqlite3* db_ = nullptr;
    std::optional<Statement> begin_, commit_, take_, add_, all_, read_, write_, create_, remove_, usage_,
        expire_challenges_, expire_notes_;
};

}  // namespace

std::unique_ptr<NoteStore> open_sqlite_store(const std::string& path) { return std::make_unique<SqliteStore>(path); }

}  // namespace qm::relay::board
