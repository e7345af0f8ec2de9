/*
 * Creates a throwaway PostgreSQL cluster and runs its server as a child process. The constructor
 * does the work needed once (programs, user, folder, initdb) and ends with start(), which after a
 * stop() can run again on the same data. Failures are not thrown: the first one ends the
 * constructor with its reason in unavailable_, and create_database() then returns an empty URL.
 * Only initdb and the server run through as_user_; psql and pg_isready run as the test's own user,
 * which trust authentication allows.
 */
#include "tests/support/postgres_server.h"

#include <glob.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace qm::test {

namespace {

// The folder of Debian's server programs (the newest version), else where PATH finds initdb.
std::string server_bin() {
    glob_t found{};
    std::string bin;
    if (::glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        bin = std::filesystem::path(found.gl_pathv[found.gl_pathc - 1]).parent_path();
    ::globfree(&found);
    // The constructor checks this folder too for postgres and psql, since finding initdb does not
    // prove they are beside it.
    if (bin.empty()) {
        if (auto initdb = find_program("initdb")) bin = std::filesystem::path(*initdb).parent_path();
    }
    return bin;
}

}  // namespace

// Built on the first call and destroyed at program exit. A failed construction is not tried again:
// later calls return the same object with its reason.
PostgresServer& PostgresServer::shared() {
    static PostgresServer server;
    return server;
}

PostgresServer::PostgresServer(bool durable) : durable_(durable) {
    bin_ = server_bin();
    if (bin_.empty() || !std::filesystem::exists(bin_ + "/postgres") || !std::filesystem::exists(bin_ + "/psql")) {
        unavailable_ = "needs PostgreSQL's server (Debian's postgresql package), which is not installed";
        return;
    }
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (running_as_root()) {
        // The server refuses to run as root.
        const passwd* postgres = ::getpwnam("postgres");
        if (!postgres) {
            unavailable_ = "PostgreSQL cannot run as root and there is no \"postgres\" user";
            return;
        }
        uid = postgres->pw_uid;
        gid = postgres->pw_gid;
        as_user_ = {"runuser", "-u", "postgres", "--"};
    }
    // mkdtemp writes the final name into this array, so it must be writable. The server's socket
    // lies in the folder too, and a Unix socket's path may hold only about 100 bytes, which a
    // short name under /tmp leaves room for.
    char pattern[] = "/tmp/qmpg.XXXXXX";
    if (!::mkdtemp(pattern)) {
        unavailable_ = "cannot make a folder for PostgreSQL";
        return;
    }
    // Set only once the folder exists, because the destructor removes whatever root_ names.
    root_ = pattern;
    // mkdtemp makes the folder for its owner alone. Mode 0755 lets other users pass through to the
    // socket, and the change of owner lets the server's user create its data there.
    if (::chmod(root_.c_str(), 0755) != 0 || ::chown(root_.c_str(), uid, gid) != 0) {
        unavailable_ = "cannot give PostgreSQL its folder";
        return;
    }
    auto initdb = as_user_;
    initdb.insert(initdb.end(), {bin_ + "/initdb", "-D", root_ + "/data", "-A", "trust", "-U", "postgres", "-N", "-E",
                                 "UTF8", "--no-instructions"});
    const auto made = run(initdb, std::chrono::seconds(60));
    if (made.exit_status != 0) {
        unavailable_ = "PostgreSQL's initdb failed: " + made.output;
        return;
    }
    start();
}

// A server already held counts as started, without a probe. Otherwise it waits until pg_isready
// reports that connections are accepted: 400 rounds with 50 ms between them, 20 s plus the probes'
// own time.
bool PostgresServer::start() {
    if (server_) return true;
    auto server = as_user_;
    server.insert(server.end(), {bin_ + "/postgres", "-D", root_ + "/data", "-k", root_, "-c", "listen_addresses=", "-c",
                                 durable_ ? "fsync=on" : "fsync=off", "-c", "max_connections=200"});
    server_ = std::make_unique<ChildProcess>(server, root_ + "/server.log");
    for (int i = 0; i < 400; ++i) {
        if (run({bin_ + "/pg_isready", "-q", "-h", root_, "-U", "postgres"}, std::chrono::seconds(5)).exit_status == 0)
            return true;
        if (!server_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The log is read before the reset destroys the process object; after it, running() is false
    // and start() may be tried again.
    unavailable_ = "the PostgreSQL server did not start: " + server_->log();
    server_.reset();
    return false;
}

// Does nothing without a server, so the destructor can call it after a test has already stopped
// the server.
void PostgresServer::stop() {
    if (!server_) return;
    // A fast stop: sessions left open by a test do not hold it up.
    ::kill(server_->pid(), SIGINT);
    server_->stop(std::chrono::seconds(10));
    server_.reset();
}

// The server must end before its folder goes, as it still writes there. The error code keeps a
// failed removal from throwing out of the destructor.
PostgresServer::~PostgresServer() {
    stop();
    if (!root_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
}

// -X skips the user's psqlrc, and -A with -t leaves bare values without header or padding: SELECT
// 1 prints just "1".
CommandResult PostgresServer::psql(const std::string& statement) {
    return run({bin_ + "/psql", "-q", "-X", "-A", "-t", "-h", root_, "-U", "postgres", "-d", "postgres", "-c", statement},
               std::chrono::seconds(30));
}

std::string PostgresServer::create_database() {
    if (!unavailable_.empty()) return {};
    // The process id keeps programs apart and the counter keeps calls apart: process 4321 gets
    // t4321_1, then t4321_2. The leading letter is needed because an unquoted SQL name cannot
    // begin with a digit.
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
    const auto made = run({bin_ + "/psql", "-q", "-h", root_, "-U", "postgres", "-d", "postgres", "-c",
                           "CREATE DATABASE " + name},
                          std::chrono::seconds(30));
    if (made.exit_status != 0) {
        unavailable_ = "cannot make a PostgreSQL database: " + made.output;
        return {};
    }
    return "postgresql:///" + name + "?host=" + root_ + "&user=postgres";
}

}  // namespace qm::test
