// The two keepers of rendezvous secrets in the secret store. PresenceSecretStore keeps one
// secret per account text (a phone's fingerprint) under one service, each item replaced in one
// step so that an interrupted save leaves the old or the new secret, never none.
// SyncedKeyStore keeps the account network key under "v1" and only ever adds it: an existing
// item is never replaced (the save fails with the duplicate status). Both are values sharing the
// store, synchronous, any thread.
#pragma once

#include <memory>

#include "kit/rendezvous/rendezvous.h"
#include "platform/secret_store/secret_store.h"

namespace qm::rendezvous {

class PresenceSecretStore {
public:
    static constexpr std::string_view hostService = "app.quillmere.host.presence";
    static constexpr std::string_view desktopRelayService = "app.quillmere.desktop-relay";

    PresenceSecretStore(std::string service, std::shared_ptr<secret_store::SecretStore> store)
        : service_(std::move(service)), store_(std::move(store)) {}
    static PresenceSecretStore desktopRelay(std::shared_ptr<secret_store::SecretStore> store) {
        return {std::string(desktopRelayService), std::move(store)};
    }

    const std::string& service() const { return service_; }

    // None when there is no item, it cannot be read, or it does not hold exactly 32 bytes.
    std::optional<PresenceSecret> load(std::string_view account) const;
    // 0, or the store's status.
    std::int32_t save(const PresenceSecret& secret, std::string_view account);
    void remove(std::string_view account);

private:
    secret_store::ItemKey key(std::string_view account) const { return {service_, std::string(account), {}}; }

    std::string service_;
    std::shared_ptr<secret_store::SecretStore> store_;
};

class SyncedKeyStore final : public AccountKeyStore {
public:
    static constexpr std::string_view accountNetworkService = "app.quillmere.account-network";
    static constexpr std::string_view account = "v1";
    // Beside the key, the secret of the account's zone on the relay's note board (the board the
    // person's computers share), kept as a presence secret under this account name.
    static constexpr std::string_view boardAccount = "board";

    SyncedKeyStore(std::string service, std::shared_ptr<secret_store::SecretStore> store)
        : service_(std::move(service)), store_(std::move(store)) {}

    std::optional<PresenceSecret> load() override;
    std::int32_t save(const PresenceSecret& secret) override;

private:
    std::string service_;
    std::shared_ptr<secret_store::SecretStore> store_;
};

}  // namespace qm::rendezvous
