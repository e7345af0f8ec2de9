// The note store in PostgreSQL, shared by every relay behind one load balancer: writers of a
// zone are serialised by a transaction-scoped advisory lock, commits are synchronous, and each
// change is announced with NOTIFY so that the other relays can wake their watchers.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/crypto/crypto.h"
#include "relay/board/store_session.h"

namespace qm::relay::board {

namespace {

// Run one statement at a time, each committed before the next: relays that start together take
// turns under the advisory lock, and the next sees the tables the first made.
constexpr const char* postgres_schema[] = {
    "SET client_min_messages = warning",
    "SELECT pg_advisory_lock(727170)",
    R"sql(CREATE TABLE IF NOT EXISTS board_notes (
        zone BYTEA NOT NULL,
        name TEXT NOT NULL,
        body BYTEA NOT NULL,
        written BIGINT NOT NULL,
        PRIMARY KEY (zone, name)))sql",
    "CREATE INDEX IF NOT EXISTS board_notes_written ON board_notes (written)",
    R"sql(CREATE TABLE IF NOT EXISTS board_challenges (
        challenge TEXT PRIMARY KEY,
        expires BIGINT NOT NULL))sql",
    "CREATE INDEX IF NOT EXISTS board_challenges_expires ON board_challenges (expires)",
    "SELECT pg_advisory_unlock(727170)",
};

constexpr const char* notify_channel = "quillmere_board";

// A query's parameters: bytes go in binary, numbers and texts as text.
class Params {
public:
    Params& bytes(const std::uint8_t* data, std::size_t size) {
        values_.emplace_back(reinterpret_cast<const char*>(data), size);
        formats_.push_back(1);
        return *this;
    }
    Params& zone(const ZoneId& zone) { return bytes(zone.data(), zone.size()); }
    Params& bytes(const Bytes& data) { return bytes(data.data(), data.size()); }
    Params& text(std::string value) {
        values_.push_back(std::move(value));
        formats_.push_back(0);
        return *this;
    }
    Params& number(std::int64_t value) { return text(std::to_string(value)); }

    int count() const { return static_cast<int>(values_.size()); }
    std::vector<const char*> pointers() const {
        std::vector<const char*> out;
        for (const auto& value : values_) out.push_back(value.data());
        return out;
    }
    std::vector<int> lengths() const {
        std::vector<int> out;
        for (const auto& value : values_) out.push_back(static_cast<int>(value.size()));
        return out;
    }
    const std::vector<int>& formats() const { return formats_; }

private:
    std::vector<std::string> values_;
    std::vector<int> formats_;
};

class Result {
public:
    explicit Result(PGresult* result) : result_(result) {}
    ~Result() { PQclear(result_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return result_; }
    int rows() const { return PQntuples(result_); }
    int affected() const { return std::atoi(PQcmdTuples(result_)); }
    Bytes bytes(int row, int column) const {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(result_, row, column));
        return Bytes(data, data + PQgetlength(result_, row, column));
    }
    std::string text(int row, int column) const {
        return std::string(PQgetvalue(result_, row, column), PQgetlength(result_, row, column));
    }
    // A binary int8.
    std::int64_t integer(int row, int column) const {
        std::uint64_t value = 0;
        const auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(result_, row, column));
        if (PQgetlength(result_, row, column) != 8) return 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | data[i];
        return static_cast<std::int64_t>(value);
    }

private:
    PGresult* result_;
};

PGconn* connect(const std::string& url) {
    PGconn* connection = PQconnectdb(url.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        // The message may name the server and the user, never the password.
        std::string why = PQerrorMessage(connection);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        PQfinish(connection);
        throw StoreError("cannot connect to the note database: " + why);
    }
    return connection;
}

std::string last_error(PGconn* connection) {
    std::string why = PQerrorMessage(connection);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return why;
}

class PostgresStore final : public StoreSession {
public:
    PostgresStore(const std::string& url, std::string origin) : origin_(std::move(origin)) {
        connection_ = connect(url);
        for (const char* statement : postgres_schema) {
            Result prepared(PQexec(connection_, statement));
            if (PQresultStatus(prepared.get()) != PGRES_TUPLES_OK && PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
                const auto why = last_error(connection_);
                PQfinish(connection_);
                throw StoreError("cannot prepare the note database: " + why);
            }
        }
    }
    ~PostgresStore() override { PQfinish(connection_); }

    void add_challenge(const std::string& challenge, std::int64_t expires) override {
        command("INSERT INTO board_challenges (challenge, expires) VALUES ($1, $2)",
                Params().text(challenge).number(expires));
    }
    bool take_challenge(const std::string& challenge, std::int64_t now) override {
        return command("DELETE FROM board_challenges WHERE challenge = $1 AND expires >= $2",
                       Params().text(challenge).number(now)) == 1;
    }
    void expire(std::int64_t now, std::int64_t oldest) override {
        command("DELETE FROM board_challenges WHERE expires < $1", Params().number(now));
        command("DELETE FROM board_notes WHERE written < $1", Params().number(oldest));
    }

private:
    // A query with rows; throws with the server's reason on failure.
    std::unique_ptr<Result> query(const char* sql, const Params& params) {
        const auto values = params.pointers();
        const auto lengths = params.lengths();
        auto result = std::make_unique<Result>(PQexecParams(connection_, sql, params.count(), nullptr, values.data(),
                                                            lengths.data(), params.formats().data(), 1));
        const auto status = PQresultStatus(result->get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            throw StoreError("the note database failed: " + last_error(connection_));
        return result;
    }
    int command(const char* sql, const Params& params) { return query(sql, params)->affected(); }

    void begin() override {
        if (PQstatus(connection_) != CONNECTION_OK) PQreset(connection_);
        if (PQstatus(connection_) != CONNECTION_OK)
            throw StoreError("the note database is not reachable: " + last_error(connection_));
        command("BEGIN", Params());
    }
    void commit() override { command("COMMIT", Params()); }
    void rollback() noexcept override {
        if (PQtransactionStatus(connection_) != PQTRANS_IDLE) PQclear(PQexec(connection_, "ROLLBACK"));
    }
    bool take(const std::string& challenge, std::int64_t now) override { return take_challenge(challenge, now); }
    void lock_zone(const ZoneId& zone) override {
        std::int64_t key = 0;
        std::memcpy(&key, zone.data(), sizeof key);
        query("SELECT pg_advisory_xact_lock($1::bigint)", Params().number(key));
    }
    std::map<std::string, Bytes> all(const ZoneId& zone, std::int64_t oldest) override {
        auto result = query("SELECT name, body FROM board_notes WHERE zone = $1 AND written >= $2",
                            Params().zone(zone).number(oldest));
        std::map<std::string, Bytes> notes;
        for (int row = 0; row < result->rows(); ++row) notes.emplace(result->text(row, 0), result->bytes(row, 1));
        return notes;
    }
    std::optional<Bytes> read(const ZoneId& zone, const std::string& name, std::int64_t oldest) override {
        auto result = query("SELECT body FROM board_notes WHERE zone = $1 AND name = $2 AND written >= $3",
                            Params().zone(zone).text(name).number(oldest));
        if (result->rows() == 0) return std::nullopt;
        return result->bytes(0, 0);
    }
    void write(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now) override {
        command("INSERT INTO board_notes (zone, name, body, written) VALUES ($1, $2, $3, $4) "
                "ON CONFLICT (zone, name) DO UPDATE SET body = EXCLUDED.body, written = EXCLUDED.written",
                Params().zone(zone).text(name).bytes(note).number(now));
    }
    bool create(const ZoneId& zone, const std::string& name, const Bytes& note, std::int64_t now,
                std::int64_t oldest) override {
        return command("INSERT INTO board_notes (zone, name, body, written) VALUES ($1, $2, $3, $4) "
                       "ON CONFLICT (zone, name) DO UPDATE SET body = EXCLUDED.body, written = EXCLUDED.written "
                       "WHERE board_notes.written < $5",
                       Params().zone(zone).text(name).bytes(note).number(now).number(oldest)) == 1;
    }
    bool remove(const ZoneId& zone, const std::string& name) override {
        return command("DELETE FROM board_notes WHERE zone = $1 AND name = $2", Params().zone(zone).text(name)) == 1;
    }
    std::pair<std::size_t, std::size_t> usage(const ZoneId& zone, std::int64_t oldest) override {
        auto result = query("SELECT count(*), coalesce(sum(octet_length(body)), 0)::bigint FROM board_notes "
                            "WHERE zone = $1 AND written >= $2",
                            Params().zone(zone).number(oldest));
        return {static_cast<std::size_t>(result->integer(0, 0)), static_cast<std::size_t>(result->integer(0, 1))};
    }
    void announce(const ZoneId& zone) override {
        query("SELECT pg_notify($1, $2)", Params().text(notify_channel).text(zone_text(zone) + " " + origin_));
    }

    PGconn* connection_ = nullptr;
    std::string origin_;
};

// Hears the NOTIFYs of every relay on the database on a thread of its own, reconnecting after
// a loss.
class PostgresListener final : public ChangeListener {
public:
    PostgresListener(std::string url, std::string origin, std::function<void(const ZoneId&)> heard,
                     std::function<void(const std::string&)> log)
        : url_(std::move(url)), origin_(std::move(origin)), heard_(std::move(heard)), log_(std::move(log)),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = std::thread([this] { run(); });
    }
    ~PostgresListener() override {
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
    }

private:
    // Waits for the connection's socket or the stop; false once stopping.
    bool wait(int fd, int milliseconds) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
        ::poll(fds, fd >= 0 ? 2 : 1, milliseconds);
        return !stopping_;
    }

    void run() {
        bool reported = false;
        while (!stopping_) {
            PGconn* connection = PQconnectdb(url_.c_str());
            PGresult* listening = PQstatus(connection) == CONNECTION_OK
                                      ? PQexec(connection, (std::string("LISTEN ") + notify_channel).c_str())
                                      : nullptr;
            const bool ok = listening && PQresultStatus(listening) == PGRES_COMMAND_OK;
            PQclear(listening);
            if (!ok) {
                if (!reported && log_) log_("note board: cannot listen for other relays' changes: " + last_error(connection));
                reported = true;
                PQfinish(connection);
                wait(-1, 2000);
                continue;
            }
            if (reported && log_) log_("note board: listening for other relays' changes again");
            reported = false;
            while (wait(PQsocket(connection), 1000)) {
                if (!PQconsumeInput(connection)) break;
                while (PGnotify* notice = PQnotifies(connection)) {
                    deliver(notice->extra ? notice->extra : "");
                    PQfreemem(notice);
                }
            }
            PQfinish(connection);
        }
    }

    void deliver(std::string_view payload) {
        const auto blank = payload.find(' ');
        if (blank == std::string_view::npos || payload.substr(blank + 1) == origin_) return;
        const auto bytes = crypto::base64url_decode(payload.substr(0, blank));
        if (!bytes || bytes->size() != 32) return;
        ZoneId zone{};
        std::copy(bytes->begin(), bytes->end(), zone.begin());
        heard_(zone);
    }

    std::string url_, origin_;
    std::function<void(const ZoneId&)> heard_;
    std::function<void(const std::string&)> log_;
    int wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<NoteStore> open_postgres_store(const std::string& url, const std::string& origin) {
    return std::make_unique<PostgresStore>(url, origin);
}

std::unique_ptr<ChangeListener> listen_for_changes(const std::string& database, const std::string& origin,
                                                   std::function<void(const ZoneId&)> heard,
                                                   std::function<void(const std::string&)> log) {
    if (!is_postgres(database)) return nullptr;
    return std::make_unique<PostgresListener>(database, origin, std::move(heard), std::move(log));
}

}  // namespace qm::relay::board
