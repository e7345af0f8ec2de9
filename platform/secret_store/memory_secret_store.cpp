/*
 * Keeps the items in an ordered map behind one mutex, which each method holds for its whole body,
 * so calls take effect one after another. Reading and listing check the injected read status
 * first; writing, adding, updating and removing check the injected write status, so a failing call
 * leaves the map as it was. itemCount() looks at neither.
 */
#include "platform/secret_store/memory_secret_store.h"

namespace qm::secret_store {

ReadResult MemorySecretStore::read(const ItemKey& key) const {
    std::lock_guard lock(mutex_);
    ReadResult result;
    if (readFailure_ != 0) {
        result.status = readFailure_;
        return result;
    }
    auto it = items_.find(keyOf(key));
    if (it == items_.end()) {
        result.status = status_item_not_found;
        return result;
    }
    // Copied out while the lock is held, so a later write or remove cannot alter a result already
    // returned.
    result.data = it->second;
    return result;
}

std::int32_t MemorySecretStore::write(const ItemKey& key, crypto::ByteView data) {
    std::lock_guard lock(mutex_);
    if (writeFailure_ != 0) return writeFailure_;
    items_[keyOf(key)] = crypto::SecretBytes(data);
    return status_success;
}

std::int32_t MemorySecretStore::add(const ItemKey& key, crypto::ByteView data) {
    std::lock_guard lock(mutex_);
    if (writeFailure_ != 0) return writeFailure_;
    // try_emplace leaves an existing item's bytes alone, and `inserted` tells the two cases apart
    // without a second lookup.
    const auto [it, inserted] = items_.try_emplace(keyOf(key), crypto::SecretBytes(data));
    return inserted ? status_success : status_duplicate_item;
}

std::int32_t MemorySecretStore::update(const ItemKey& key, crypto::ByteView data) {
    std::lock_guard lock(mutex_);
    if (writeFailure_ != 0) return writeFailure_;
    auto it = items_.find(keyOf(key));
    if (it == items_.end()) return status_item_not_found;
    it->second = crypto::SecretBytes(data);
    return status_success;
}

std::int32_t MemorySecretStore::remove(const ItemKey& key) {
    std::lock_guard lock(mutex_);
    if (writeFailure_ != 0) return writeFailure_;
    return items_.erase(keyOf(key)) > 0 ? status_success : status_item_not_found;
}

ListResult MemorySecretStore::list(std::string_view service, std::string_view accessGroup) const {
    std::lock_guard lock(mutex_);
    ListResult result;
    if (readFailure_ != 0) {
        result.status = readFailure_;
        return result;
    }
    // The map orders its keys by service, then account, then group, so the accounts that pass the
    // filter come out sorted, as ListResult promises.
    for (const auto& [key, value] : items_) {
        if (std::get<0>(key) == service && std::get<2>(key) == accessGroup) {
            result.accounts.push_back(std::get<1>(key));
        }
    }
    return result;
}

void MemorySecretStore::failReads(std::int32_t status) {
    std::lock_guard lock(mutex_);
    readFailure_ = status;
}

void MemorySecretStore::failWrites(std::int32_t status) {
    std::lock_guard lock(mutex_);
    writeFailure_ = status;
}

std::size_t MemorySecretStore::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace qm::secret_store
