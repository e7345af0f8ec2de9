/*
 * Loads, creates and copies one private key through the secret store. The load keeps an absent
 * item apart from a failed read, and creation builds on that difference.
 */
#include "kit/channel/identity_store.h"

namespace qm::channel {
namespace ss = secret_store;

IdentityStore::IdentityStore(std::string service, std::shared_ptr<ss::SecretStore> store)
    : service_(std::move(service)), store_(std::move(store)) {}

// With no access group this names the item that loading and creating use; a group names a separate
// item under the same service and account.
ss::ItemKey IdentityStore::itemKey(std::string_view accessGroup) const {
    return {service_, std::string(account), std::string(accessGroup)};
}

Expected<std::optional<DeviceIdentity>, IdentityStoreError> IdentityStore::loadExistingIdentity(
    std::string name) const {
    const ss::ReadResult read = store_->read(itemKey());
    // Absence is a success holding nothing, the one outcome after which loadOrCreateIdentity
    // generates a key.
    if (read.status == ss::status_item_not_found) return std::optional<DeviceIdentity>{};
    if (read.status != ss::status_success) return unexpected(IdentityStoreError(KeychainError{read.status}));
    auto identity = DeviceIdentity::fromRawPrivateKey(read.data.view(), std::move(name));
    if (!identity) return unexpected(IdentityStoreError(identity.error()));
    return std::optional<DeviceIdentity>(std::move(*identity));
}

Expected<DeviceIdentity, IdentityStoreError> IdentityStore::loadOrCreateIdentity(std::string name) const {
    auto existing = loadExistingIdentity(name);
    // A failed read or an unusable key must end here: going on would write a new key over an item
    // that may still hold the old one.
    if (!existing) return unexpected(existing.error());
    if (existing->has_value()) return std::move(**existing);

    DeviceIdentity identity = DeviceIdentity::generate(std::move(name));
    // The write replaces any item in one step, so no separate delete is needed.
    const std::int32_t status = store_->write(itemKey(), identity.privateKey().view());
    // An identity that could not be stored is not handed out, since the next load would not find
    // it.
    if (status != ss::status_success) return unexpected(IdentityStoreError(KeychainError{status}));
    return identity;
}

bool IdentityStore::shareIdentity(std::string_view accessGroup) const {
    if (store_->read(itemKey(accessGroup)).status == ss::status_success) return true;
    const ss::ReadResult stored = store_->read(itemKey());
    if (stored.status != ss::status_success) return false;
    if (store_->write(itemKey(accessGroup), stored.data.view()) != ss::status_success) return false;
    // The write's status alone does not count as success; the copy must read back with the same
    // bytes.
    const ss::ReadResult copy = store_->read(itemKey(accessGroup));
    return copy.status == ss::status_success && crypto::equal_constant_time(copy.data.view(), stored.data.view());
}

}  // namespace qm::channel
