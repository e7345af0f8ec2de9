/*
 * Both keepers share one read path over the secret store and differ in how they save: one writes
 * its item, the other adds it.
 */
#include "kit/rendezvous/secret_stores.h"

namespace qm::rendezvous {
namespace {

// A store failure and a stored value that PresenceSecret::make refuses both end as nullopt, so a
// caller cannot tell a missing secret from a malformed one.
std::optional<PresenceSecret> readSecret(const secret_store::SecretStore& store, const secret_store::ItemKey& key) {
    auto read = store.read(key);
    if (read.status != secret_store::status_success) return std::nullopt;
    auto secret = PresenceSecret::make(read.data.view());
    if (!secret) return std::nullopt;
    return std::move(*secret);
}

}  // namespace

std::optional<PresenceSecret> PresenceSecretStore::load(std::string_view account) const {
    return readSecret(*store_, key(account));
}

std::int32_t PresenceSecretStore::save(const PresenceSecret& secret, std::string_view account) {
    return store_->write(key(account), secret.raw());
}

void PresenceSecretStore::remove(std::string_view account) { store_->remove(key(account)); }

std::optional<PresenceSecret> SyncedKeyStore::load() {
    return readSecret(*store_, {service_, std::string(account), {}});
}

std::int32_t SyncedKeyStore::save(const PresenceSecret& secret) {
    return store_->add({service_, std::string(account), {}}, secret.raw());
}

}  // namespace qm::rendezvous
