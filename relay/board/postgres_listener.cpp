// Hears the changes every relay on one PostgreSQL database announces (NOTIFY), on a thread of
// its own, and catches up on what was written while it was not listening.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_set>

#include "relay/board/note_store.h"
#include "relay/board/postgres_common.h"

namespace qm::relay::board {

namespace {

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
    void database_back() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    }

private:
    // Waits for the connection's socket or the stop; false once stopping.
    bool wait(int fd, int milliseconds) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
        ::poll(fds, fd >= 0 ? 2 : 1, milliseconds);
        if (stopping_) return false;
        // Woken because the database is back: taken, so that the next wait waits.
        std::uint64_t count = 0;
        if (fds[0].revents & POLLIN) [[maybe_unused]] auto taken = ::read(wake_, &count, sizeof count);
        return true;
    }

    static std::int64_t seconds_now() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // After the connection was lost, once listening again: every zone with a note written since
    // shortly before the loss is told as changed, since its NOTIFY may have come while no one
    // listened. (A note deleted meanwhile leaves nothing to find.)
    void catch_up(PGconn* connection, std::int64_t since) {
        const auto from = std::to_string(since - catch_up_margin);
        const char* values[] = {from.c_str()};
        PGresult* result = PQexecParams(connection, "SELECT DISTINCT zone FROM board_notes WHERE written >= $1::bigint",
                                        1, nullptr, values, nullptr, nullptr, 1);
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(result); ++row) {
                if (PQgetlength(result, row, 0) != 32) continue;
                ZoneId zone{};
                std::memcpy(zone.data(), PQgetvalue(result, row, 0), zone.size());
                heard_(zone);
            }
        } else if (log_) {
            log_("note board: cannot look for the changes made while not listening: " + last_error(connection));
        }
        PQclear(result);
    }

    void run() {
        bool reported = false;
        // Until when the last connection was known to listen (seconds since the Unix epoch).
        std::optional<std::int64_t> listened;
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
            if (listened) catch_up(connection, *listened);
            for (listened = seconds_now(); wait(PQsocket(connection), 1000); listened = seconds_now()) {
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

std::unique_ptr<ChangeListener> listen_for_changes(const std::string& database, const std::string& origin,
                                                   std::function<void(const ZoneId&)> heard,
                                                   std::function<void(const std::string&)> log) {
    if (!is_postgres(database)) return nullptr;
    return std::make_unique<PostgresListener>(database, origin, std::move(heard), std::move(log));
}

}  // namespace qm::relay::board
