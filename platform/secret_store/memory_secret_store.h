// An in-memory secret store for tests, with injectable failures standing in for a locked or
// broken store. Guards its map with a mutex; any thread may call it.
#pragma once

#include "platform/secret_store/secret_store.h"

#include <map>
#include <mutex>
#include <tuple>

namespace qm::secret_store {

class MemorySecretStore final : public SecretStore {
public:
    ReadResult read(const ItemKey& key) const override;
    std::int32_t write(const ItemKey& key, crypto::ByteView data) override;
    std::int32_t add(const ItemKey& key, crypto::ByteView data) override;
    std::int32_t update(const ItemKey& key, crypto::ByteView data) override;
    std::int32_t remove(const ItemKey& key) override;
    ListResult list(std::string_view service, std::string_view accessGroup = {}) const override;

    // Non-zero: every read (or write) fails with this status until set back to 0.
    void failReads(std::int32_t status);
    void failWrites(std::int32_t status);
    std::size_t itemCount() const;

private:
    using Key = std::tuple<std::string, std::string, std::string>;
    static Key keyOf(const ItemKey& key) { return {key.service, key.account, key.accessGroup}; }

    mutable std::mutex mutex_;
    std::map<Key, crypto::SecretBytes> items_;
    std::int32_t readFailure_ = 0;
    std::int32_t writeFailure_ = 0;
};

}  // namespace qm::secret_store
