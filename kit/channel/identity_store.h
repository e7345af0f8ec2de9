// Keeps the device identity's private key in the secret store under one service and the account
// "device-identity", creating it on first use. A value holding a shared store; calls are
// synchronous on the caller's thread.
#pragma once

#include "kit/channel/device_identity.h"
#include "kit/coding/uuid.h"
#include "platform/secret_store/secret_store.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qm::channel {

// A failed secret-store call, with the store's status code.
struct KeychainError {
    std::int32_t status = 0;
    friend bool operator==(const KeychainError&, const KeychainError&) = default;
};

// The secret-store item of a record keyed by a UUID: the store's service, and the UUID's text
// (upper case) as the account. Every store of such records finds its items through this.
inline secret_store::ItemKey keychainItemQuery(const coding::Uuid& id, std::string_view service) {
    return {std::string(service), id.text(), {}};
}

using IdentityStoreError = std::variant<KeychainError, CryptoError>;

class IdentityStore {
public:
    static constexpr std::string_view account = "device-identity";
    static constexpr std::string_view hostService = "app.quillmere.host";

    // Touches nothing.
    IdentityStore(std::string service, std::shared_ptr<secret_store::SecretStore> store);

    const std::string& service() const { return service_; }

    // The stored identity, or a new one that is stored first. A stored item that is not a key
    // gives CryptoError and is left untouched.
    Expected<DeviceIdentity, IdentityStoreError> loadOrCreateIdentity(std::string name) const;
    // The stored identity, or nothing; never writes.
    Expected<std::optional<DeviceIdentity>, IdentityStoreError> loadExistingIdentity(std::string name) const;
    // Whether a copy of the identity is now readable in the access group; never fails.
    bool shareIdentity(std::string_view accessGroup) const;

private:
    secret_store::ItemKey itemKey(std::string_view accessGroup = {}) const;

    std::string service_;
    std::shared_ptr<secret_store::SecretStore> store_;
};

}  // namespace qm::channel
