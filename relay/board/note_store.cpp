/*
 * Chooses the storage backend from the form of the database string, and answers a batch of reads
 * by running them one at a time through the store's own read.
 */
#include "relay/board/note_store.h"

namespace qm::relay::board {

std::unique_ptr<NoteStore> open_sqlite_store(const std::string& path);
std::unique_ptr<NoteStore> open_postgres_store(const std::string& url, const std::string& origin);

std::vector<ReadResult> NoteStore::read_together(std::span<const ReadJob> jobs, std::int64_t oldest,
                                                const Quotas& quotas, ReadCache* cache) {
    std::vector<ReadResult> out(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        try {
            out[i].outcome = read(*jobs[i].request, oldest, quotas, jobs[i].take, cache);
        } catch (const StoreError& error) {
            // The error stays in this job's slot, so later jobs still run and result i always
            // belongs to job i. Other exception types end the whole batch.
            out[i].error = error;
        }
    }
    return out;
}

bool is_postgres(const std::string& database) {
    return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::unique_ptr<NoteStore> open_store(const std::string& database, const std::string& origin) {
    if (is_postgres(database)) return open_postgres_store(database, origin);
    return open_sqlite_store(database);
}

}  // namespace qm::relay::board
