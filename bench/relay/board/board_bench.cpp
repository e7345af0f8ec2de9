// The note board's operations per second through a real quillmere-relay, with 1, 16 and 128
// clients (each from an address of its own, on a kept connection, each operation a request
// under the challenge its last answer brought), against a bare loop of the same database doing
// the same durable writes in the same run: SQLite in the relay's state folder, PostgreSQL (its
// own server, fsync on), and one and then two relays behind HAProxy (the shipped configuration, TLS at both ends) on one
// PostgreSQL database, each relay held to a CPU quota of its own as on a machine of its own. The
// figures to compare are the ratios: board writes against bare writes, board reads against bare
// writes, and what the second relay adds to the first. The clients name their zone by the ticket
// the relay gave, as the host does.
//
// "host": a population of computers and their phones on the host's own timers and request sizes
// (P = 2 and 12 phones a computer), asking as the host did at 2d4ace8 (a new TLS connection per
// request, every zone proved) and as it does now (one kept TLS connection, the zones' tickets),
// against one relay (SQLite) and two behind HAProxy (PostgreSQL), each with its default threads:
// persons per relay core, with the requests' p99, and how many times the host's old figure the
// new one is.
//
//   relay_board_bench [sqlite] [postgres] [haproxy] [host]   (all four when none is named)
//   relay_board_bench drive PORT CLIENTS write|read    (load on a relay already running, for a
//                                                        profiler's eyes)
//   QM_BOARD_BENCH_SECONDS   seconds per measurement (default 3)
//   QM_BOARD_BENCH_CLIENTS   client counts (default 1,16,128)
//   QM_BOARD_BENCH_RELAY     the relay program to measure (default the build's)
//   QM_BOARD_BENCH_BEFORE    an earlier relay program, measured beside it on a store of its own
//                            in the same run (SQLite and PostgreSQL): its reads and writes, and
//                            how many times the relay's reads are its reads
//   QM_BOARD_BENCH_THREADS   the relay's I/O threads on SQLite and PostgreSQL (default the
//                            relay's own: one per core)
//   QM_BOARD_BENCH_RELAY_CORES  each relay's CPU quota behind HAProxy, in cores (default 1)
//   QM_BOARD_BENCH_ASK_CHALLENGES  every operation asks for its challenge first
//   QM_BOARD_BENCH_RATE      the host population's requests a second on kept connections
//                            (default 4000; a tenth of it with a handshake each)
//   QM_BOARD_BENCH_SPEED     the host's timers this many times faster (default: from the rate)
//   QM_BOARD_BENCH_PHONES    one P instead of 2 and 12
//   QM_BOARD_BENCH_KEPT_ONLY the host population as it asks now only
//   QM_BOARD_BENCH_SECOND    the program of the second relay behind HAProxy ("host"): the two
//                            take turns at every request, so each one's CPU a request, printed
//                            apart, compares two programs under the same load at the same moment
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <queue>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "constants/relay_labels.h"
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

std::string second_program() {
    const char* path = std::getenv("QM_BOARD_BENCH_SECOND");
    return path ? path : "";
}

std::string before_program() {
    const char* path = std::getenv("QM_BOARD_BENCH_BEFORE");
    return path ? path : "";
}

// The relay's I/O threads: its own default (a thread per core) unless set.
std::vector<std::string> relay_threads() {
    const char* text = std::getenv("QM_BOARD_BENCH_THREADS");
    if (text && std::atoi(text) > 0) return {"--threads", std::to_string(std::atoi(text))};
    return {};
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

// A request body for `zones`, each with its ops, named by its ticket where `tickets` holds one
// (as the host does), else proved.
std::string ticketed_body(const std::string& challenge, const std::vector<ZoneOps>& zones,
                          const std::map<std::string, std::string>& tickets) {
    json list = json::array();
    for (const auto& zone : zones) {
        const auto id = zone.zone->id_text();
        const auto held = tickets.find(id);
        if (held != tickets.end()) list.push_back({{"zone", id}, {"ticket", held->second}, {"ops", zone.ops}});
        else list.push_back({{"zone", id}, {"proof", zone.zone->proof(challenge)}, {"ops", zone.ops}});
    }
    return json{{"challenge", challenge}, {"zones", list}}.dump();
}

// Keeps the tickets an answer gave; a refused request forgets those of its zones.
void keep_tickets(const SessionAnswer& answer, const std::vector<ZoneOps>& zones,
                  std::map<std::string, std::string>& tickets) {
    if (answer.status == 401 || answer.status == 400)
        for (const auto& zone : zones) tickets.erase(zone.zone->id_text());
    if (answer.status != 200 || answer.body.find("\"tickets\"") == std::string::npos) return;
    const auto parsed = json::parse(answer.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("tickets")) return;
    for (const auto& [zone, ticket] : parsed["tickets"].items())
        if (ticket.is_string()) tickets[zone] = ticket.get<std::string>();
}

// One client's board operation: a challenge and a request on its kept connection, its zone
// named by its ticket once the relay gave one (as the host does).
std::function<bool()> board_client(const RelayAddress& to, int client, bool write) {
    auto session = std::make_shared<HttpSession>(RelayAddress{to.port, to.host, to.tls, source_of(client)});
    auto zone = std::make_shared<TestZone>(TestZone::of(static_cast<std::uint8_t>(client + 1)));
    return [session, zone, write, counter = std::uint64_t{0}, next = std::string(),
            tickets = std::map<std::string, std::string>()]() mutable {
        // The challenge the last answer brought, else one asked for.
        auto challenge = std::exchange(next, {});
        if (challenge.empty() || no_answer_challenges()) {
            const auto asked = session->request("POST", "/v1/board/challenge");
            if (asked.status != 200) return false;
            challenge = asked.body;
        }
        const auto ops =
            write ? json::array({write_op({{"presence", next_note(counter)}})}) : json::array({read_op({"presence"})});
        const std::vector<ZoneOps> zones{{zone.get(), ops}};
        const auto answer = session->request("POST", "/v1/board", ticketed_body(challenge, zones, tickets));
        next = answer.challenge;
        keep_tickets(answer, zones, tickets);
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
    auto argv = relay_argv({"--port", "0"}, std::move(program));
    for (auto& arg : relay_threads()) argv.push_back(arg);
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

// The shipped HAProxy configuration for two relays on loopback: the balancer's certificates and
// ports in `dir` (front.pem, the relays' CA), the relays on 127.0.2.1 and .2, the front on
// 127.0.3.1; `relays` 1 leaves the second out.
struct Balanced {
    TestPki inner, front;
    std::uint16_t relay_ports[2];
    std::uint16_t front_port;
};
Balanced balanced_pki(const TempDir& dir) {
    Balanced out{make_test_pki(dir.path(), "inner", {"relay1.internal", "relay2.internal"}, {}, "Relays Test CA"),
                 make_test_pki(dir.path(), "front", {"relay.test"}, {"127.0.3.1"}, "Front Test CA"),
                 {closedLoopbackPort(), closedLoopbackPort()},
                 closedLoopbackPort()};
    std::ofstream pem(dir.file("front.pem"));
    pem << read_text(out.front.cert_file) << read_text(out.front.key_file);
    return out;
}
std::string balancer_config(const TempDir& dir, const Balanced& balanced, int relays, int maxconn) {
    std::string config = read_text(sourcePath("relay/deploy/haproxy.cfg"));
    replace_all(config, "log /dev/log local0", "log stdout format raw local0 notice");
    replace_all(config, "maxconn 200000", "maxconn " + std::to_string(maxconn));
    replace_all(config, "bind :443", "bind 127.0.3.1:" + std::to_string(balanced.front_port));
    replace_all(config, "/etc/haproxy/quillmere-relay-front.pem", dir.file("front.pem"));
    replace_all(config, "/etc/haproxy/quillmere-relays-ca.pem", balanced.inner.ca_file);
    replace_all(config, "192.0.2.11:443", "127.0.2.1:" + std::to_string(balanced.relay_ports[0]));
    replace_all(config, "192.0.2.12:443", "127.0.2.2:" + std::to_string(balanced.relay_ports[1]));
    if (relays == 1) {
        // The second relay's lines go: the balancer knows one.
        std::string kept, line;
        std::stringstream lines(config);
        while (std::getline(lines, line))
            if (line.find("server relay2") == std::string::npos) kept += line + "\n";
        config = kept;
    }
    return config;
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
    const auto balanced = balanced_pki(dir);
    const auto& inner = balanced.inner;
    const auto& front = balanced.front;
    const auto& relay_ports = balanced.relay_ports;
    const auto front_port = balanced.front_port;
    auto start_balancer = [&](int relays) {
        std::ofstream(dir.file("haproxy.cfg")) << balancer_config(dir, balanced, relays, 4000);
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

// ---- A population the host's way ----------------------------------------------------------
//
// Simulated computers, each with P phones, on the host's own timers and request sizes: a knock
// poll of its phones' zones every 6 s, the account's round every 300 s (all of the account zone,
// then its member note written), its presence to every phone's zone every 900 s, and each phone
// looking for its computer's presence every 900 s. The timers run `speed` times faster than the
// host's, so that a few computers (and their connections) make the requests of many; the relay's
// CPU is the same for a request whoever makes it. Two ways of asking: a new TLS connection per
// request with every zone proved (the host as it was: 2d4ace8), and one kept TLS connection per
// computer with the zones' tickets, each used as long as the host uses one (its 300 s less 30 s) on
// the computers' faster clock, then its zone proved again; a request goes in one TLS record, as
// the host's stream writes it. Persons per relay core: the persons simulated (two computers
// each) over the relay cores their requests took (its CPU time over the wall time), with the
// requests' p99 (from when each was due) under 100 ms.

// A presence sealed for one phone, and a member note of the account, at the host's sizes.
constexpr std::size_t presence_size = 1100, member_size = 2400;

double bench_speed() {
    const char* text = std::getenv("QM_BOARD_BENCH_SPEED");
    const double speed = text ? std::atof(text) : 0;
    return speed > 0 ? speed : 0;
}

double host_rate() {
    const char* text = std::getenv("QM_BOARD_BENCH_RATE");
    const double rate = text ? std::atof(text) : 0;
    return rate > 0 ? rate : 4000;
}

// CPU seconds the processes have used (user and system, all their threads).
double cpu_seconds(const std::vector<pid_t>& pids) {
    double total = 0;
    for (const auto pid : pids) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::stringstream fields(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::atof(field.c_str());
            if (i == 15) stime = std::atof(field.c_str());
        }
        total += (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}

struct HostWay {
    const char* name;
    bool kept;     // one kept connection per computer; else a new one per request
    bool tickets;  // zones named by their tickets once given; else proved every request
};

// Zones the computers sent with a ticket and with a proof.
std::atomic<std::uint64_t> ticketed_zones{0}, proved_zones{0};

// One simulated computer: its zones, its connection and tickets, and when each timer is due.
class Computer {
public:
    Computer(const RelayAddress& to, const HostWay& way, int index, int phones, double speed)
        : to_(to), way_(way), account_(TestZone::of(static_cast<std::uint8_t>(index))),
          ticket_use_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(270.0 / speed))) {
        // Zones of secrets of the computer's own (the fill byte alone would repeat past 256).
        for (int p = 0; p < phones; ++p) phones_.push_back(zone_of(index, p + 1));
        account_ = zone_of(index, 0);
        to_.source = "127.0.4." + std::to_string(index % 250 + 1);
    }

    // The next timer due: its time and which.
    enum class Timer { knocks, account, presence, phone };
    // Runs one request of `timer` (with the phone's index for a phone's look): whether it passed.
    bool run(Timer timer, int phone) {
        std::vector<ZoneOps> zones;
        json knock_read = json::array({read_op({"knock"})});
        switch (timer) {
            case Timer::knocks:
                for (auto& zone : phones_) zones.push_back({&zone, knock_read});
                return ask(zones);
            case Timer::account: {
                zones.push_back({&account_, json::array({all_op()})});
                if (!ask(zones)) return false;
                zones.clear();
                zones.push_back({&account_, json::array({write_op({{"member", note(member_size)}})})});
                return ask(zones);
            }
            case Timer::presence:
                for (auto& zone : phones_) zones.push_back({&zone, json::array({write_op({{"presence", note(presence_size)}})})});
                return ask(zones);
            case Timer::phone:
                zones.push_back({&phones_[static_cast<std::size_t>(phone)], json::array({read_op({"presence"})})});
                return ask(zones);
        }
        return false;
    }
    std::size_t phones() const { return phones_.size(); }

private:
    static TestZone zone_of(int computer, int zone) {
        std::vector<std::uint8_t> secret(32, 0);
        secret[0] = static_cast<std::uint8_t>(computer);
        secret[1] = static_cast<std::uint8_t>(computer >> 8);
        secret[2] = static_cast<std::uint8_t>(zone);
        TestZone out;
        const auto& label = qm::constants::board_zone_key_label;
        out.seed = qm::crypto::hmac_sha256(
            secret, qm::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
        out.id = qm::crypto::ed25519_public(out.seed);
        return out;
    }
    std::string note(std::size_t size) {
        std::string text(size * 3 / 4, 'n');
        const auto mark = std::to_string(++written_);
        text.replace(0, mark.size(), mark);
        return text;
    }
    bool ask(const std::vector<ZoneOps>& zones) {
        if (!session_ || !way_.kept) session_ = std::make_unique<HttpSession>(to_, std::chrono::seconds(10));
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto challenge = std::exchange(next_, {});
            if (challenge.empty()) {
                const auto asked = session_->request("POST", "/v1/board/challenge");
                if (asked.status != 200) return false;
                challenge = asked.body;
                // As the host at 2d4ace8 did, the request goes on a connection of its own.
                if (!way_.kept) session_ = std::make_unique<HttpSession>(to_, std::chrono::seconds(10));
            }
            // A ticket is used for its lifetime less the host's margin (300 - 30 s) on the
            // computers' clock, then its zone is proved again.
            const auto now = Clock::now();
            std::erase_if(tickets_, [&](const auto& held) { return ticket_until_[held.first] <= now; });
            for (const auto& zone : zones) ++(tickets_.count(zone.zone->id_text()) ? ticketed_zones : proved_zones);
            const auto answer = session_->request(
                "POST", "/v1/board", way_.tickets ? ticketed_body(challenge, zones, tickets_) : board_body(challenge, zones));
            next_ = answer.challenge;
            if (way_.tickets) {
                const auto before = tickets_;
                keep_tickets(answer, zones, tickets_);
                for (const auto& [zone, ticket] : tickets_) {
                    const auto old = before.find(zone);
                    if (old == before.end() || old->second != ticket) ticket_until_[zone] = now + ticket_use_;
                }
            }
            if (answer.status == 200) return true;
            if (answer.status != 401 && answer.status != 400) return false;
        }
        return false;
    }

    RelayAddress to_;
    HostWay way_;
    TestZone account_;
    std::vector<TestZone> phones_;
    std::unique_ptr<HttpSession> session_;
    std::string next_;
    std::map<std::string, std::string> tickets_;
    Clock::duration ticket_use_;
    std::map<std::string, Clock::time_point> ticket_until_;
    std::uint64_t written_ = 0;
};

struct Population {
    double persons = 0;       // persons simulated (two computers each)
    double cores = 0;         // the relays' cores their requests took
    double p99_ms = 0;        // from when each request was due
    double per_second = 0;    // requests
    std::size_t failed = 0;
    double proved = 0;        // of the zones asked for, those proved (the rest went with a ticket)
    std::vector<double> each_cores;  // each relay's share of `cores`
    double persons_per_core() const { return cores > 0 ? persons / cores : 0; }
};

// `computers` computers of `phones` phones each at `speed` times the host's pace for the measure
// time, against `to`; the relays' CPU read from `relays`.
Population run_population(const RelayAddress& to, const std::vector<pid_t>& relays, const HostWay& way,
                          int computers, int phones, double speed) {
    using Timer = Computer::Timer;
    struct Due {
        Clock::time_point at;
        Timer timer;
        int phone;
        bool operator>(const Due& other) const { return at > other.at; }
    };
    const auto period = [speed](double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / speed));
    };
    // Each thread runs a few computers, each request when it is due.
    const int threads = std::min(computers, 64);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> done{0}, failed{0};
    std::mutex latencies_mutex;
    std::vector<double> latencies;
    std::barrier ready(threads + 1);
    std::vector<std::thread> workers;
    Clock::time_point began;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<std::unique_ptr<Computer>> mine;
            std::vector<std::priority_queue<Due, std::vector<Due>, std::greater<>>> timers;
            for (int c = t; c < computers; c += threads) {
                mine.push_back(std::make_unique<Computer>(to, way, c + 1, phones, speed));
                // Each computer proves its zones (and publishes) once before the measure.
                mine.back()->run(Timer::presence, 0);
                mine.back()->run(Timer::account, 0);
            }
            std::vector<double> mine_latencies;
            ready.arrive_and_wait();
            // Timers start spread over their periods, as computers that started at any time.
            std::mt19937 random(static_cast<unsigned>(t));
            const auto start = Clock::now();
            const auto spread = [&](double seconds) {
                return start + period(seconds * std::uniform_real_distribution<double>(0, 1)(random));
            };
            for (auto& computer : mine) {
                auto& queue = timers.emplace_back();
                queue.push({spread(6), Timer::knocks, 0});
                queue.push({spread(300), Timer::account, 0});
                queue.push({spread(900), Timer::presence, 0});
                for (int p = 0; p < static_cast<int>(computer->phones()); ++p) queue.push({spread(900), Timer::phone, p});
            }
            while (!stop.load(std::memory_order_relaxed)) {
                // The computer whose timer is due first.
                std::size_t next = 0;
                for (std::size_t c = 1; c < timers.size(); ++c)
                    if (timers[c].top().at < timers[next].top().at) next = c;
                auto due = timers[next].top();
                const auto now = Clock::now();
                if (due.at > now) {
                    std::this_thread::sleep_for(std::min<Clock::duration>(due.at - now, std::chrono::milliseconds(50)));
                    continue;
                }
                timers[next].pop();
                const bool ok = mine[next]->run(due.timer, due.phone);
                mine_latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due.at).count());
                (ok ? done : failed) += 1;
                const double seconds = due.timer == Timer::knocks ? 6 : due.timer == Timer::account ? 300 : 900;
                due.at += period(seconds);
                timers[next].push(due);
            }
            std::lock_guard lock(latencies_mutex);
            latencies.insert(latencies.end(), mine_latencies.begin(), mine_latencies.end());
        });
    ready.arrive_and_wait();
    began = Clock::now();
    const auto ticketed = ticketed_zones.load(), proved = proved_zones.load();
    std::vector<double> each_before;
    for (const auto pid : relays) each_before.push_back(cpu_seconds({pid}));
    const double cpu_before = cpu_seconds(relays);
    std::this_thread::sleep_for(measure_time());
    const double cpu_after = cpu_seconds(relays);
    std::vector<double> each_after;
    for (const auto pid : relays) each_after.push_back(cpu_seconds({pid}));
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    stop = true;
    for (auto& worker : workers) worker.join();
    Population out;
    out.proved = static_cast<double>(proved_zones - proved) /
                 std::max<double>(1, static_cast<double>(proved_zones - proved + ticketed_zones - ticketed));
    out.persons = computers * speed / 2;
    out.cores = (cpu_after - cpu_before) / wall;
    out.per_second = static_cast<double>(done) / wall;
    for (std::size_t i = 0; i < relays.size(); ++i) out.each_cores.push_back((each_after[i] - each_before[i]) / wall);
    out.failed = failed;
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        out.p99_ms = latencies[latencies.size() * 99 / 100];
    }
    return out;
}

// Each way at each P, with the pace raised until the relay is busy enough to measure (about a
// tenth of a core at least) but lowered while the p99 passes 100 ms.
// `to_for` makes ready what the way asks through (the same relay for both, or a balancer as it was
// deployed for that way) and answers where it is.
void bench_population(const char* where, const std::function<RelayAddress(const HostWay&)>& to_for,
                      const std::vector<pid_t>& relays) {
    const HostWay ways[] = {{"2d4ace8", false, false}, {"kept+tickets", true, true}};
    std::printf("%-14s %-13s %3s %9s %9s %8s %9s %7s %10s %8s\n", where, "host", "P", "persons", "requests/s",
                "cores", "p99 ms", "proved", "persons/core", "x");
    std::vector<int> counts{2, 12};
    if (const char* text = std::getenv("QM_BOARD_BENCH_PHONES"); text && std::atoi(text) > 0) counts = {std::atoi(text)};
    for (const int phones : counts) {
        double before = 0;
        for (const auto& way : ways) {
            if (std::getenv("QM_BOARD_BENCH_KEPT_ONLY") && !way.kept) continue;
            // Requests a computer makes a second on the host's timers.
            const double rate = 1.0 / 6 + 2.0 / 300 + (1.0 + phones) / 900;
            const int computers = way.kept ? 128 : 32;
            // The pace: a set one, or what makes the requests a second of QM_BOARD_BENCH_RATE
            // (kept connections; default 4000) or a tenth of it (a handshake each).
            double speed = bench_speed();
            if (speed == 0) speed = (way.kept ? host_rate() : host_rate() / 10) / (computers * rate);
            Population result;
            const auto to = to_for(way);
            for (int attempt = 0; attempt < 3; ++attempt) {
                result = run_population(to, relays, way, computers, phones, speed);
                if (result.p99_ms < 100) break;
                speed /= 2;
            }
            if (!way.kept) before = result.persons_per_core();
            std::printf("%-14s %-13s %3d %9.0f %9.0f %8.2f %9.1f %6.1f%% %10.0f", where, way.name, phones,
                        result.persons, result.per_second, result.cores, result.p99_ms, 100 * result.proved,
                        result.persons_per_core());
            if (way.kept && before > 0) std::printf(" %7.1fx", result.persons_per_core() / before);
            if (result.p99_ms >= 100) std::printf("  (p99 over 100 ms)");
            if (result.failed) std::printf("  (failed: %zu)", result.failed);
            std::printf("\n");
            // Two programs in turns: each one's CPU per request it answered (half of them).
            if (!second_program().empty() && result.each_cores.size() == 2 && result.per_second > 0)
                std::printf("%-14s each relay's CPU a request: first %.1f us, second (%s) %.1f us\n", where,
                            2e6 * result.each_cores[0] / result.per_second, second_program().c_str(),
                            2e6 * result.each_cores[1] / result.per_second);
            std::fflush(stdout);
        }
    }
}

void bench_host_alone() {
    TempDir dir;
    auto pki = make_test_pki(dir.path());
    auto relay = start_relay(dir, "host-relay.log",
                             {"--cert", pki.cert_file, "--key", pki.key_file, "--listen", "127.0.0.1",
                              "--state-dir", dir.file("state")});
    if (!relay.port) return (void)std::printf("host: the relay did not start: %s\n", relay.process.log().c_str());
    boost::asio::ssl::context trust(boost::asio::ssl::context::tls_client);
    trust.set_verify_mode(boost::asio::ssl::verify_peer);
    trust.load_verify_file(pki.ca_file);
    const RelayAddress to{relay.port, "127.0.0.1", &trust, {}};
    bench_population("relay alone", [&](const HostWay&) { return to; }, {relay.process.pid()});
}

// Two relays (default threads, no CPU quota) on one PostgreSQL database behind HAProxy, TLS at
// both ends; the persons over both relays' cores. The host's way now goes through the shipped
// configuration; its way at 2d4ace8 through the configuration shipped with it, which shared no
// connection to a relay between clients ("http-reuse safe"), so that each of its connections
// cost a relay a handshake of its own, as it did then.
void bench_host_balanced() {
    if (!find_program("haproxy")) return (void)std::printf("host behind haproxy: not installed, left out\n");
    PostgresServer server(true);
    if (!server.unavailable().empty()) return (void)std::printf("host behind haproxy: %s\n", server.unavailable().c_str());
    TempDir dir;
    const auto url = server.create_database();
    const auto net = balanced_pki(dir);
    const auto shipped = balancer_config(dir, net, 2, 8000);
    auto then = shipped;
    replace_all(then, "http-reuse aggressive", "http-reuse safe");
    std::vector<ChildProcess> relays;
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        auto argv = relay_argv({"--listen", "127.0.2." + std::to_string(i + 1), "--port", std::to_string(net.relay_ports[i]),
                                "--cert", net.inner.cert_file, "--key", net.inner.key_file, "--trusted-proxy", "127.0.0.1",
                                "--notes-db", url},
                               i == 1 && !second_program().empty() ? second_program() : relay_program());
        for (auto& arg : relay_threads()) argv.push_back(arg);
        relays.emplace_back(argv, dir.file("host-relay" + std::to_string(i + 1) + ".log"));
        relay_port_from_log(relays.back());
        pids.push_back(relays.back().pid());
    }
    boost::asio::ssl::context trust(boost::asio::ssl::context::tls_client);
    trust.set_verify_mode(boost::asio::ssl::verify_peer);
    trust.load_verify_file(net.front.ca_file);
    std::optional<ChildProcess> balancer;
    int started = 0;
    const auto to_for = [&](const HostWay& way) {
        // One balancer at a time, so that only its health checks reach the relays.
        if (balancer) balancer->stop();
        const auto name = "host-haproxy-" + std::to_string(++started);
        std::ofstream(dir.file(name + ".cfg")) << (way.kept ? shipped : then);
        balancer.emplace(std::vector<std::string>{"haproxy", "-db", "-f", dir.file(name + ".cfg")}, dir.file(name + ".log"));
        // The balancer's health checks find the relays up (rise 2, every second).
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return RelayAddress{net.front_port, "127.0.3.1", &trust, {}};
    };
    bench_population("2 behind proxy", to_for, pids);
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
    if (what.empty()) what = {"sqlite", "postgres", "haproxy", "host"};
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
        if (item == "host") {
            bench_host_alone();
            bench_host_balanced();
        }
    }
    return 0;
}
