// The relay's arguments that put its note board on the store a test runs for: "sqlite" (a state
// folder inside the test's folder) or "postgres" (a new database on the test program's one
// server). A test for "postgres" has skipped with QM_REQUIRE_POSTGRES() where there is none.
#pragma once

#include <string>
#include <vector>

#include "tests/support/postgres_server.h"
#include "tests/support/test_env.h"

namespace qm::test {

// Empty when the database could not be made (PostgresServer::shared().unavailable() says why).
inline std::vector<std::string> board_store_args(const std::string& store, const TempDir& dir) {
    if (store != "postgres") return {"--state-dir", dir.file("state")};
    const auto url = PostgresServer::shared().create_database();
    if (url.empty()) return {};
    return {"--notes-db", url};
}

}  // namespace qm::test
