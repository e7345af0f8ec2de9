/*
 * Turns one secret-store item into the device's key: loadOrCreate reads it, generates and adds one
 * only if the read reports it missing, and reads again if the add finds that another caller was
 * first.
 */
#include "kit/mesh/mesh_key_store.h"
#include <algorithm>

#include "kit/mesh/mesh_node.h"

namespace qm::mesh {

MeshKeyStore::MeshKeyStore(std::shared_ptr<secret_store::SecretStore> store, std::optional<std::string> accessGroup)
    : store_(std::move(store)), accessGroup_(std::move(accessGroup)) {}

MeshKeyStore MeshKeyStore::shared(std::shared_ptr<secret_store::SecretStore> store) {
    return MeshKeyStore(std::move(store), std::string(sharedAccessGroup));
}

secret_store::ItemKey MeshKeyStore::itemKey() const {
    // An absent access group goes into the item key as an empty string.
    return {std::string(service), std::string(account), accessGroup_.value_or(std::string())};
}

Expected<std::array<std::uint8_t, 32>, channel::KeychainError> MeshKeyStore::loadOrCreate() const {
    const auto key = itemKey();
    const auto stored = [](const crypto::SecretBytes& data) -> Expected<std::array<std::uint8_t, 32>, channel::KeychainError> {
        if (data.size() != 32) return unexpected(channel::KeychainError{0});
        std::array<std::uint8_t, 32> out{};
        std::copy_n(data.data(), 32, out.begin());
        return out;
    };

    auto found = store_->read(key);
    if (found.status == secret_store::status_success) return stored(found.data);
    // Creation goes ahead only on "not found". Any other failed read ends here, so a read error
    // does not lead to a new key.
    if (found.status != secret_store::status_item_not_found) return unexpected(channel::KeychainError{found.status});

    auto fresh = MeshNode::generatePrivateKey();
    const std::int32_t added = store_->add(key, crypto::ByteView(fresh.data(), fresh.size()));
    if (added == secret_store::status_success) return fresh;
    // From here on the generated key must not be returned: it was not stored, so a later call
    // would yield a different one.
    std::fill(fresh.begin(), fresh.end(), 0);
    if (added != secret_store::status_duplicate_item) return unexpected(channel::KeychainError{added});
    // Another first use stored its key in the meantime: that one is the device's key.
    found = store_->read(key);
    if (found.status != secret_store::status_success) return unexpected(channel::KeychainError{found.status});
    return stored(found.data);
}

}  // namespace qm::mesh
