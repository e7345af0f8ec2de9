// The note board's operations per second through a real quillmere-relay, with 1, 16 and 128
// clients (each from an address of its own, on a kept connection, each operation a request
// under the challenge its last answer brought), against a bare loop of the same database doing
// the same durable writes in the same run: SQLite in the relay's state folder, PostgreSQL (its
// own server, fsync on), and one and then two relays behind HAProxy (the shipped configuration, TLS at both ends) on one
// PostgreSQL database, each relay held to a CPU quota of its own as on a machine of its own. The
// figures to compare are the ratios: board writes against bare writes, board reads against bare
// writes, and what the second relay adds to the first.
//
//   relay_board_bench [sqlite] [postgres] [haproxy]   (all three when none is named)
//   relay_board_bench drive PORT CLIENTS write|read    (load on a relay already running, for a
//                                                        profiler's eyes)
//   QM_BOARD_BENCH_SECONDS   seconds per measurement (default 3)
//   QM_BOARD_BENCH_CLIENTS   client counts (default 1,16,128)
//   QM_BOARD_BENCH_RELAY     the relay program to measure (default the build's)
//   QM_BOARD_BENCH_BEFORE    an earlier relay program, measured beside it on a store of its own
//                            in the same run (SQLite and PostgreSQL): its reads and writes, and
//                            how many times the relay's reads are its reads
//   QM_BOARD_BENCH_THREADS   the relay's I/O threads on SQLite and PostgreSQL (default 4)
//   QM_BOARD_BENCH_RELAY_CORES  each relay's CPU quota behind HAProxy, in cores (default 1)
//   QM_BOARD_BENCH_ASK_CHALLENGES  every operation asks for its challenge first
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "tests/relay/client/board_client.h"
#include "tests/relay/client/http_session.h"
#include "tests/relay/client/relay_program.h"
#include "tests/relay/support/test_pki.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/loopback_port.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_env.h"

namespace {

using namespace qm::test;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds measure_time() {
    const char* text = std::getenv("QM_BOARD_BENCH_SECONDS");
    const double seconds = text ? std::atof(text) : 3.0;
    return std::chrono::milliseconds(static_cast<long>((seconds > 0 ? seconds : 3.0) * 1000));
}

std::vector<int> client_counts() {
    std::vector<int> counts;
    std::stringstream text(std::getenv("QM_BOARD_BENCH_CLIENTS") ? std::getenv("QM_BOARD_BENCH_CLIENTS") : "1,16,128");
    for (std::string item; std::getline(text, item, ',');)
        if (const int n = std::atoi(item.c_str()); n > 0 && n <= 250) counts.push_back(n);
    return counts;
}

std::string relay_program() {
    if (const char* path = std::getenv("QM_BOARD_BENCH_RELAY")) return path;
    return buildPath(QM_RELAY_PROGRAM);
}

std::string before_program() {
    const char* path = std::getenv("QM_BOARD_BENCH_BEFORE");
    return path ? path : "";
}

std::string relay_threads() {
    const char* text = std::getenv("QM_BOARD_BENCH_THREADS");
    return text && std::atoi(text) > 0 ? std::to_string(std::atoi(text)) : "4";
}

// A note of a presence's size, small enough that a request for it passed the relay's header
// limit before the board's own size limit applied (so the figures of either compare). Each write
// is another note, as a freshly sealed one is: a database writes nothing for an unchanged row.
constexpr std::size_t note_size = 480;
std::string next_note(std::uint64_t& counter) {
    std::string note(note_size, 'p');
    const auto mark = std::to_string(++counter);
    note.replace(0, mark.size(), mark);
    return note;
}

struct Rate {
    double per_second = 0;
    std::size_t failed = 0;
};

// Runs `work(i)` on `n` threads for the measure time after they all started; `work` answers
// whether its operation succeeded.
Rate run_threads(int n, const std::function<std::function<bool()>(int)>& make) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> done{0}, failed{0};
    std::barrier ready(n + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            auto work = make(i);
            ready.arrive_and_wait();
            std::size_t mine = 0, bad = 0;
            while (!stop.load(std::memory_order_relaxed)) (work() ? mine : bad) += 1;
            done += mine;
            failed += bad;
        });
    ready.arrive_and_wait();
    const auto began = Clock::now();
    std::this_thread::sleep_for(measure_time());
    stop = true;
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return {static_cast<double>(done) / seconds, failed.load()};
}

std::string source_of(int client) { return "127.0.1." + std::to_string(client + 1); }

// QM_BOARD_BENCH_ASK_CHALLENGES=1: every operation asks for its challenge, as a client that
// keeps none from an answer does (and as every client did before answers carried one).
bool no_answer_challenges() {
    static const bool set = std::getenv("QM_BOARD_BENCH_ASK_CHALLENGES") != nullptr;
    return set;
}

// One client's board operation: a challenge and a request on its kept connection.
std::function<bool()> board_client(const RelayAddress& to, int client, bool write) {
    auto session = std::make_shared<HttpSession>(RelayAddress{to.port, to.host, to.tls, source_of(client)});
    auto zone = std::make_shared<TestZone>(TestZone::of(static_cast<std::uint8_t>(client + 1)));
    return [session, zone, write, counter = std::uint64_t{0}, next = std::string()]() mutable {
        // The challenge the last answer brought, else one asked for.
        auto challenge = std::exchange(next, {});
        if (challenge.empty() || no_answer_challenges()) {
            const auto asked = session->request("POST", "/v1/board/challenge");
            if (asked.status != 200) return false;
            challenge = asked.body;
        }
        const auto ops =
            write ? json::array({write_op({{"presence", next_note(counter)}})}) : json::array({read_op({"presence"})});
        const auto answer = session->request("POST", "/v1/board", board_body(challenge, {{zone.get(), ops}}));
        next = answer.challenge;
        return answer.status == 200;
    };
}

RelayAddress loopback(std::uint16_t port) {
    RelayAddress to;
    to.port = port;
    return to;
}

Rate board_rate(const RelayAddress& to, int clients, bool write) {
    return run_threads(clients, [&](int i) { return board_client(to, i, write); });
}

constexpr const char* bare_table = R"sql(CREATE TABLE IF NOT EXISTS bare_notes (
    zone BLOB NOT NULL, name TEXT NOT NULL, body BLOB NOT NULL, written INTEGER NOT NULL,
    PRIMARY KEY (zone, name)))sql";

// The same durable write as the board's on SQLite: one note replaced in a transaction of its
// own, WAL, synchronous commits, writers serialised by BEGIN IMMEDIATE.
Rate sqlite_bare(const std::string& path, int clients) {
    return run_threads(clients, [&](int client) -> std::function<bool()> {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_busy_timeout(db, 10'000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, (std::string(bare_table) + " WITHOUT ROWID").c_str(), nullptr, nullptr, nullptr);
        sqlite3_stmt *begin = nullptr, *upsert = nullptr, *commit = nullptr;
        sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO bare_notes (zone, name, body, written) VALUES (?1, 'presence', ?2, ?3) "
                           "ON CONFLICT (zone, name) DO UPDATE SET body = excluded.body, written = excluded.written",
                           -1, &upsert, nullptr);
        sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
        auto zone = std::make_shared<TestZone>(TestZone::of(static_cast<std::uint8_t>(client + 1)));
        std::shared_ptr<sqlite3> owner(db, [begin, upsert, commit](sqlite3* d) {
            sqlite3_finalize(begin), sqlite3_finalize(upsert), sqlite3_finalize(commit);
            sqlite3_close(d);
        });
        return [owner, begin, upsert, commit, zone, counter = std::uint64_t{0}]() mutable {
            auto step = [](sqlite3_stmt* s) {
                const int rc = sqlite3_step(s);
                sqlite3_reset(s);
                return rc == SQLITE_DONE;
            };
            if (!step(begin)) return false;
            const auto note = next_note(counter);
            sqlite3_bind_blob(upsert, 1, zone->id.data(), 32, SQLITE_STATIC);
            sqlite3_bind_blob(upsert, 2, note.data(), static_cast<int>(note.size()), SQLITE_STATIC);
            sqlite3_bind_int64(upsert, 3, std::time(nullptr));
            const bool ok = step(upsert);
            return step(commit) && ok;
        };
    });
}

// The same durable write on PostgreSQL: one note replaced, committed synchronously.
Rate postgres_bare(const std::string& url, int clients) {
    return run_threads(clients, [&](int client) -> std::function<bool()> {
        std::shared_ptr<PGconn> connection(PQconnectdb(url.c_str()), PQfinish);
        PQclear(PQexec(connection.get(), "SET client_min_messages = warning"));
        PQclear(PQexec(connection.get(), "CREATE TABLE IF NOT EXISTS bare_notes (zone BYTEA NOT NULL, name TEXT NOT "
                                         "NULL, body BYTEA NOT NULL, written BIGINT NOT NULL, PRIMARY KEY (zone, name))"));
        const auto name = "upsert";
        PQclear(PQprepare(connection.get(), name,
                          "INSERT INTO bare_notes (zone, name, body, written) VALUES ($1, 'presence', $2, $3) "
                          "ON CONFLICT (zone, name) DO UPDATE SET body = EXCLUDED.body, written = EXCLUDED.written",
                          3, nullptr));
        auto zone = std::make_shared<TestZone>(TestZone::of(static_cast<std::uint8_t>(client + 1)));
        return [connection, zone, name, counter = std::uint64_t{0}]() mutable {
            const std::string now = std::to_string(std::time(nullptr));
            const auto note = next_note(counter);
            const char* values[] = {reinterpret_cast<const char*>(zone->id.data()), note.data(), now.c_str()};
            const int lengths[] = {32, static_cast<int>(note.size()), 0};
            const int formats[] = {1, 1, 0};
            PGresult* result = PQexecPrepared(connection.get(), name, 3, values, lengths, formats, 0);
            const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
            PQclear(result);
            return ok;
        };
    });
}

// A relay program and the arguments every measurement gives it: no per-address rate, since the
// clients make as many requests as they can.
std::vector<std::string> relay_argv(std::vector<std::string> extra, std::string program = relay_program()) {
    std::vector<std::string> argv{std::move(program), "--board-requests-per-second", "10000000", "--upgrades-per-second",
                                  "10000000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

struct Started {
    ChildProcess process;
    std::uint16_t port = 0;
};

Started start_relay(const TempDir& dir, const std::string& log, std::vector<std::string> extra,
                    std::string program = relay_program()) {
    Started relay;
    auto argv = relay_argv({"--port", "0", "--threads", relay_threads()}, std::move(program));
    argv.insert(argv.end(), extra.begin(), extra.end());
    relay.process = ChildProcess(argv, dir.file(log));
    relay.port = relay_port_from_log(relay.process);
    return relay;
}

// The earlier relay's figures beside the relay's, when one is named.
struct Before {
    Rate writes, reads;
};

void print_store_row(const char* store, int clients, const Rate& bare, const Rate& writes, const Rate& reads,
                     const std::optional<Before>& before) {
    std::printf("%-9s %7d %12.0f %12.0f %6.2fx %12.0f %6.2fx", store, clients, bare.per_second, writes.per_second,
                writes.per_second / bare.per_second, reads.per_second, reads.per_second / bare.per_second);
    if (before)
        std::printf(" %12.0f %6.2fx %12.0f %6.2fx %7.1fx", before->writes.per_second,
                    before->writes.per_second / bare.per_second, before->reads.per_second,
                    before->reads.per_second / bare.per_second, reads.per_second / before->reads.per_second);
    if (writes.failed + reads.failed + bare.failed > 0)
        std::printf("  (failed: %zu %zu %zu)", bare.failed, writes.failed, reads.failed);
    if (before && before->writes.failed + before->reads.failed > 0)
        std::printf("  (before failed: %zu %zu)", before->writes.failed, before->reads.failed);
    std::printf("\n");
    std::fflush(stdout);
}

void print_store_header() {
    std::printf("%-9s %7s %12s %12s %7s %12s %7s", "store", "clients", "bare writes", "board writes", "ratio",
                "board reads", "ratio");
    if (!before_program().empty())
        std::printf(" %12s %7s %12s %7s %8s", "before wr.", "ratio", "before rd.", "ratio", "reads x");
    std::printf("\n");
}

// The store's rows: the bare loop, then the relay's writes and reads, then the earlier relay's
// (on a store of its own, so that neither finds the other's notes), measured in turns.
void bench_store(const char* store, const std::function<Rate(int)>& bare, const Started& relay,
                 const Started* before) {
    for (const int clients : client_counts()) {
        const auto bare_rate = bare(clients);
        const auto writes = board_rate(loopback(relay.port), clients, true);
        const auto reads = board_rate(loopback(relay.port), clients, false);
        std::optional<Before> earlier;
        if (before) earlier = Before{board_rate(loopback(before->port), clients, true), board_rate(loopback(before->port), clients, false)};
        print_store_row(store, clients, bare_rate, writes, reads, earlier);
    }
}

void bench_sqlite() {
    TempDir dir;
    auto relay = start_relay(dir, "relay.log", {"--state-dir", dir.file("state")});
    if (!relay.port) return (void)std::printf("sqlite: the relay did not start: %s\n", relay.process.log().c_str());
    std::optional<Started> before;
    if (!before_program().empty()) {
        before = start_relay(dir, "before.log", {"--state-dir", dir.file("before")}, before_program());
        if (!before->port)
            return (void)std::printf("sqlite: the earlier relay did not start: %s\n", before->process.log().c_str());
    }
    bench_store("sqlite", [&](int clients) { return sqlite_bare(dir.file("bare.sqlite"), clients); }, relay,
                before ? &*before : nullptr);
}

void bench_postgres(PostgresServer& server) {
    TempDir dir;
    const auto url = server.create_database();
    auto relay = start_relay(dir, "relay.log", {"--notes-db", url});
    if (!relay.port) return (void)std::printf("postgres: the relay did not start: %s\n", relay.process.log().c_str());
    std::optional<Started> before;
    if (!before_program().empty()) {
        before = start_relay(dir, "before.log", {"--notes-db", server.create_database()}, before_program());
        if (!before->port)
            return (void)std::printf("postgres: the earlier relay did not start: %s\n", before->process.log().c_str());
    }
    bench_store("postgres", [&](int clients) { return postgres_bare(url, clients); }, relay,
                before ? &*before : nullptr);
}

// A CPU quota of its own for a process and its threads (a cgroup), as a machine of that many
// cores would give it, whatever else this machine runs; nothing where no cgroup can be made.
class CpuQuota {
public:
    CpuQuota(const std::string& name, double cores) {
        const auto period = 100'000;
        const auto quota = static_cast<long>(cores * period);
        // cgroup v2, then v1's cpu controller.
        for (const std::string root : {"/sys/fs/cgroup", "/sys/fs/cgroup/cpu"}) {
            const auto folder = root + "/" + name;
            const bool v2 = root == "/sys/fs/cgroup";
            if (v2 && !std::filesystem::exists(root + "/cgroup.controllers")) continue;
            std::error_code ec;
            std::filesystem::create_directory(folder, ec);
            if (ec) continue;
            const bool set = v2 ? write(folder + "/cpu.max", std::to_string(quota) + " " + std::to_string(period))
                                : write(folder + "/cpu.cfs_period_us", std::to_string(period)) &&
                                      write(folder + "/cpu.cfs_quota_us", std::to_string(quota));
            if (!set) {
                std::filesystem::remove(folder, ec);
                continue;
            }
            folder_ = folder;
            return;
        }
    }
    ~CpuQuota() {
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove(folder_, ec);
    }
    CpuQuota(const CpuQuota&) = delete;
    CpuQuota& operator=(const CpuQuota&) = delete;
    bool ok() const { return !folder_.empty(); }
    bool add(pid_t pid) { return ok() && write(folder_ + "/cgroup.procs", std::to_string(pid)); }

private:
    static bool write(const std::string& path, const std::string& text) {
        std::ofstream out(path);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    }
    std::string folder_;
};

double relay_cores() {
    const char* text = std::getenv("QM_BOARD_BENCH_RELAY_CORES");
    const double cores = text ? std::atof(text) : 1.0;
    return cores > 0 ? cores : 1.0;
}

void bench_haproxy() {
    if (!find_program("haproxy")) return (void)std::printf("haproxy: not installed, left out\n");
    PostgresServer server(true);
    if (!server.unavailable().empty()) return (void)std::printf("haproxy: %s\n", server.unavailable().c_str());
    // Each relay as on a machine of its own: the same CPU quota for each.
    const std::string tag = "qm-board-bench-" + std::to_string(::getpid());
    CpuQuota quotas[] = {{tag + "-1", relay_cores()}, {tag + "-2", relay_cores()}};
    TempDir dir;
    const auto url = server.create_database();
    auto inner = make_test_pki(dir.path(), "inner", {"relay1.internal", "relay2.internal"}, {}, "Relays Test CA");
    auto front = make_test_pki(dir.path(), "front", {"relay.test"}, {"127.0.3.1"}, "Front Test CA");
    {
        std::ofstream pem(dir.file("front.pem"));
        pem << read_text(front.cert_file) << read_text(front.key_file);
    }
    const std::uint16_t relay_ports[] = {closedLoopbackPort(), closedLoopbackPort()};
    const std::uint16_t front_port = closedLoopbackPort();
    auto start_balancer = [&](int relays) {
        std::string config = read_text(sourcePath("relay/deploy/haproxy.cfg"));
        replace_all(config, "log /dev/log local0", "log stdout format raw local0 notice");
        replace_all(config, "maxconn 200000", "maxconn 4000");
        replace_all(config, "bind :443", "bind 127.0.3.1:" + std::to_string(front_port));
        replace_all(config, "/etc/haproxy/quillmere-relay-front.pem", dir.file("front.pem"));
        replace_all(config, "/etc/haproxy/quillmere-relays-ca.pem", inner.ca_file);
        replace_all(config, "192.0.2.11:443", "127.0.2.1:" + std::to_string(relay_ports[0]));
        replace_all(config, "192.0.2.12:443", "127.0.2.2:" + std::to_string(relay_ports[1]));
        if (relays == 1) {
            // The second relay's lines go: the balancer knows one.
            std::string kept, line;
            std::stringstream lines(config);
            while (std::getline(lines, line))
                if (line.find("server relay2") == std::string::npos) kept += line + "\n";
            config = kept;
        }
        std::ofstream(dir.file("haproxy.cfg")) << config;
        return ChildProcess({"haproxy", "-db", "-f", dir.file("haproxy.cfg")},
                            dir.file("haproxy-" + std::to_string(relays) + ".log"));
    };
    auto start_one = [&](int i) {
        const std::string address = "127.0.2." + std::to_string(i + 1);
        auto argv = relay_argv({"--listen", address, "--port", std::to_string(relay_ports[i]), "--cert",
                                inner.cert_file, "--key", inner.key_file, "--threads", "2", "--trusted-proxy",
                                "127.0.0.1", "--notes-db", url});
        ChildProcess relay(argv, dir.file("relay" + std::to_string(i + 1) + ".log"));
        quotas[i].add(relay.pid());
        relay_port_from_log(relay);
        return relay;
    };
    boost::asio::ssl::context trust(boost::asio::ssl::context::tls_client);
    trust.set_verify_mode(boost::asio::ssl::verify_peer);
    trust.load_verify_file(front.ca_file);
    const RelayAddress to{front_port, "127.0.3.1", &trust, {}};
    if (quotas[0].ok()) std::printf("each relay: %.2f cores (a CPU quota of its own)\n", relay_cores());
    else std::printf("each relay: the machine's cores (no cgroup for a quota here)\n");
    std::printf("%-9s %7s %12s %12s %7s %12s %12s %7s\n", "haproxy", "clients", "writes 1", "writes 2", "added",
                "reads 1", "reads 2", "added");
    auto relay1 = start_one(0);
    auto relay2 = start_one(1);
    for (const int clients : client_counts()) {
        Rate rates[2][2];
        for (int relays = 1; relays <= 2; ++relays) {
            auto balancer = start_balancer(relays);
            // The balancer's health checks find the relays up (rise 2, every second).
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            rates[relays - 1][0] = board_rate(to, clients, true);
            rates[relays - 1][1] = board_rate(to, clients, false);
            if (rates[relays - 1][0].per_second == 0)
                std::printf("nothing passed the balancer:\n%s\n%s\n", balancer.log().c_str(), relay1.log().c_str());
            balancer.stop();
        }
        const double w1 = rates[0][0].per_second, w2 = rates[1][0].per_second;
        const double r1 = rates[0][1].per_second, r2 = rates[1][1].per_second;
        std::printf("%-9s %7d %12.0f %12.0f %6.2fx %12.0f %12.0f %6.2fx", "2 relays", clients, w1, w2, (w2 - w1) / w1, r1,
                    r2, (r2 - r1) / r1);
        std::size_t failed = 0;
        for (auto& pair : rates) failed += pair[0].failed + pair[1].failed;
        if (failed) std::printf("  (failed: %zu)", failed);
        std::printf("\n");
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> what(argv + 1, argv + argc);
    if (what.size() == 4 && what[0] == "drive") {
        const auto rate = board_rate(loopback(static_cast<std::uint16_t>(std::atoi(what[1].c_str()))), std::atoi(what[2].c_str()),
                                     what[3] == "write");
        std::printf("%.0f ops/s, %zu failed\n", rate.per_second, rate.failed);
        return 0;
    }
    if (what.empty()) what = {"sqlite", "postgres", "haproxy"};
    std::printf("relay: %s; %lld ms per measurement; ops are a request each (%s), on kept connections\n",
                relay_program().c_str(), static_cast<long long>(measure_time().count()),
                no_answer_challenges() ? "and a challenge asked for" : "under the challenge the last answer brought");
    bool header = false;
    std::unique_ptr<PostgresServer> server;
    for (const auto& item : what) {
        if ((item == "sqlite" || item == "postgres") && !header) {
            print_store_header();
            header = true;
        }
        if (item == "sqlite") bench_sqlite();
        if (item == "postgres") {
            if (!server) server = std::make_unique<PostgresServer>(true);
            if (!server->unavailable().empty()) std::printf("postgres: %s\n", server->unavailable().c_str());
            else bench_postgres(*server);
        }
        if (item == "haproxy") bench_haproxy();
    }
    return 0;
}
