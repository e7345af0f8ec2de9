// A PostgreSQL server of the test's own, from Debian's package: a fresh cluster in a temporary
// folder, reached only through a Unix socket in that folder (no TCP port), trust
// authentication, no fsync unless it is made durable (a benchmark of commits). Run as the
// "postgres" user when the test runs as root. One server per test program is enough: `shared()`
// starts it on first use and stops it at exit; each test takes a database of its own from it. A
// test of the database's outages stops it and starts it again on the same data.
#pragma once

#include <memory>
#include <string>

#include "tests/support/test_env.h"

namespace qm::test {

class PostgresServer {
public:
    // The program's one server; `unavailable()` says why it could not start.
    static PostgresServer& shared();

    explicit PostgresServer(bool durable = false);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    const std::string& unavailable() const { return unavailable_; }
    // A new, empty database; its URL ("postgresql:///name?host=…&user=postgres"), or empty
    // with `unavailable()` set.
    std::string create_database();
    // Stops the server (fast: open sessions are ended) and starts it again on the same data and
    // socket; false, with `unavailable()` set, when it does not come back within 20 s.
    void stop();
    bool start();
    bool running() const { return server_ != nullptr; }
    // The folder that holds the cluster and the socket.
    const std::string& folder() const { return root_; }
    // Runs one SQL statement as the server's superuser in the database "postgres".
    CommandResult psql(const std::string& statement);

private:
    std::string unavailable_;
    std::string root_;  // holds the cluster and the socket
    std::string bin_;
    std::string user_;  // the user the server runs as
    std::vector<std::string> as_user_;  // the command that runs a program as that user
    bool durable_ = false;
    int databases_ = 0;
    std::unique_ptr<ChildProcess> server_;
};

}  // namespace qm::test

// Skips the current test with the printed reason unless the shared PostgreSQL server runs.
#define QM_REQUIRE_POSTGRES()                                                              \
    do {                                                                                   \
        if (!::qm::test::PostgresServer::shared().unavailable().empty())                   \
            GTEST_SKIP() << ::qm::test::PostgresServer::shared().unavailable();            \
    } while (0)
