// Keeps one device's network private key (the 32-byte X25519 key of its mesh node) in the
// secret store, creating it on first use. Its access group lets the programs of that group
// share the key. Calls are synchronous on the caller's thread; the key is never logged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/channel/identity_store.h"
#include "platform/secret_store/secret_store.h"

namespace qm::mesh {

class MeshKeyStore {
public:
    static constexpr std::string_view service = "app.quillmere.mesh";
    static constexpr std::string_view account = "network-key";
    static constexpr std::string_view sharedAccessGroup = "ZX4QW7RT2K.app.quillmere.shared";

    // `accessGroup` absent: the program's own item.
    MeshKeyStore(std::shared_ptr<secret_store::SecretStore> store, std::optional<std::string> accessGroup);
    // The store in the shared access group.
    static MeshKeyStore shared(std::shared_ptr<secret_store::SecretStore> store);

    const std::optional<std::string>& accessGroup() const { return accessGroup_; }

    // The stored key, or a new one stored first. An item that is not 32 bytes fails with status
    // 0 and is left as it is; when another caller stored a key first, that key is returned.
    Expected<std::array<std::uint8_t, 32>, channel::KeychainError> loadOrCreate() const;

private:
    secret_store::ItemKey itemKey() const;

    std::shared_ptr<secret_store::SecretStore> store_;
    std::optional<std::string> accessGroup_;
};

}  // namespace qm::mesh
