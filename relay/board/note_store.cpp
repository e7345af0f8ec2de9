#include "relay/board/note_store.h"

namespace qm::relay::board {

std::unique_ptr<NoteStore> open_sqlite_store(const std::string& path);
std::unique_ptr<NoteStore> open_postgres_store(const std::string& url, const std::string& origin);

bool is_postgres(const std::string& database) {
    return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::unique_ptr<NoteStore> open_store(const std::string& database, const std::string& origin) {
    if (is_postgres(database)) return open_postgres_store(database, origin);
    return open_sqlite_store(database);
}

}  // namespace qm::relay::board
