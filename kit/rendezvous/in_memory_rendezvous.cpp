/*
 * Holds sealed notes in a single map that the rendezvous operations and the plain board operations
 * share, so what publish stores also appears in allNotes under its record name. The rendezvous
 * operations wait first and touch the map afterwards, so other calls may change it during the
 * wait. There is no lock, so callers must stay on one executor.
 */
#include "kit/rendezvous/in_memory_rendezvous.h"

namespace qm::rendezvous {

runtime::Task<void> InMemoryRendezvous::wait() {
    // A cancelled wait goes on with the operation.
    if (delay_ > runtime::Duration::zero()) co_await runtime::sleepFor(delay_);
}

runtime::Task<Result<Done>> InMemoryRendezvous::publish(Presence presence, std::vector<PresenceSecret> secrets) {
    co_await wait();
    // Each note is stored as soon as it is sealed: if the third secret fails, the first two notes
    // remain.
    for (const auto& secret : secrets) {
        auto sealed = secret.seal(presence, presenceKind);
        if (!sealed) co_return unexpected(sealed.error());
        records_[secret.recordName(presenceKind)] = std::move(*sealed);
    }
    co_return Done{};
}

runtime::Task<Result<std::optional<Presence>>> InMemoryRendezvous::presence(PresenceSecret secret) {
    co_await wait();
    auto found = records_.find(secret.recordName(presenceKind));
    if (found == records_.end()) co_return std::optional<Presence>{};
    auto opened = secret.open<Presence>(found->second, presenceKind);
    // A note that is there but does not open is an error, while a missing one is an empty
    // optional.
    if (!opened) co_return unexpected(RendezvousError::badRecord());
    co_return std::optional<Presence>(std::move(*opened));
}

runtime::Task<Result<Done>> InMemoryRendezvous::knock(Knock knock, PresenceSecret secret) {
    co_await wait();
    auto sealed = secret.seal(knock, knockKind);
    if (!sealed) co_return unexpected(sealed.error());
    records_[secret.recordName(knockKind)] = std::move(*sealed);
    co_return Done{};
}

runtime::Task<Result<std::vector<std::pair<PresenceSecret, Knock>>>> InMemoryRendezvous::knocks(
    std::vector<PresenceSecret> secrets) {
    co_await wait();
    std::vector<std::pair<PresenceSecret, Knock>> found;
    for (auto& secret : secrets) {
        auto note = records_.find(secret.recordName(knockKind));
        if (note == records_.end()) continue;
        auto opened = secret.open<Knock>(note->second, knockKind);
        // A knock that does not open is skipped without failing the others.
        if (opened) found.emplace_back(std::move(secret), std::move(*opened));
    }
    co_return found;
}

runtime::Task<Result<std::map<std::string, Bytes>>> InMemoryRendezvous::allNotes() { co_return records_; }

runtime::Task<Result<Done>> InMemoryRendezvous::write(std::map<std::string, Bytes> notes) {
    for (auto& [name, bytes] : notes) records_[name] = std::move(bytes);
    co_return Done{};
}

runtime::Task<Result<bool>> InMemoryRendezvous::create(std::string name, Bytes note) {
    // try_emplace leaves an existing note as it is and reports false, so the first creator wins.
    co_return records_.try_emplace(std::move(name), std::move(note)).second;
}

runtime::Task<Result<Done>> InMemoryRendezvous::remove(std::vector<std::string> names) {
    for (const auto& name : names) records_.erase(name);
    co_return Done{};
}

}  // namespace qm::rendezvous
