// What the PostgreSQL note store and the listener for its changes share: the channel every
// relay's NOTIFY goes on, how far back a listener looks after a loss, the schema, and libpq's
// last error.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <span>
#include <string>

namespace qm::relay::board {

inline constexpr const char* notify_channel = "quillmere_board";
// How far before a listener's loss it looks for changes once it listens again (seconds): notes
// carry the second their relay wrote them, and relays' clocks differ a little.
inline constexpr std::int64_t catch_up_margin = 2;

// The statements that make the store's tables and functions, to run one at a time in order.
std::span<const char* const> postgres_schema();

// The connection's last error without its trailing line break; "no connection" for none.
inline std::string last_error(PGconn* connection) {
    std::string why = connection ? PQerrorMessage(connection) : "no connection";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return why;
}

}  // namespace qm::relay::board
