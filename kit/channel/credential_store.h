// Login secrets a device keeps for the records it knows (saved Macs, say), one secret-store item
// per record UUID. CredentialStore keeps a user name and password; AuthenticatedPasswordStore
// keeps a password it releases only after the user proved their presence. Values holding a
// shared store; calls are synchronous on the caller's thread.
#pragma once

#include "kit/channel/identity_store.h"
#include "kit/coding/json_coding.h"
#include "platform/secret_store/secret_store.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qm::channel {

class CredentialStore {
public:
    struct Credentials {
        std::string username;
        std::string password;
        static constexpr std::string_view codingName = "Credentials";
        static constexpr auto codingFields() {
            using Self = Credentials;
            return coding::fieldList(QM_FIELD("username", username), QM_FIELD("password", password));
        }
        friend bool operator==(const Credentials&, const Credentials&) = default;
    };
    using SaveError = std::variant<coding::CodingError, KeychainError>;

    CredentialStore(std::string service, std::shared_ptr<secret_store::SecretStore> store)
        : service_(std::move(service)), store_(std::move(store)) {}

    // Nothing for a missing, unreadable or undecodable item.
    std::optional<Credentials> load(const coding::Uuid& record) const;
    // Replaces the earlier item in one step, so a failed save keeps it.
    Expected<Done, SaveError> save(const Credentials& credentials, const coding::Uuid& record);
    void remove(const coding::Uuid& record);

private:
    std::string service_;
    std::shared_ptr<secret_store::SecretStore> store_;
};

// Proof that the user is present before a protected password is released. Linux has no general
// one, so the default refuses: the protected store never silently becomes a plain password file.
class PresenceVerifier {
public:
    virtual ~PresenceVerifier() = default;
    // Whether the secret store may be asked at all without the user (never prompts).
    virtual bool canCheckWithoutUser() const { return false; }
    // Asks the user, showing `reason`; gives the status the store reports: 0 when verified.
    virtual std::int32_t verify(std::string_view reason) = 0;
};

class RefusingPresenceVerifier final : public PresenceVerifier {
public:
    // The user cancelled (errSecUserCanceled): nothing can prove presence here.
    static constexpr std::int32_t refusedStatus = -128;
    std::int32_t verify(std::string_view) override { return refusedStatus; }
};

class AuthenticatedPasswordStore {
public:
    // Deletes every item of the legacy service, unless it is this store's own service.
    AuthenticatedPasswordStore(std::string service, std::shared_ptr<secret_store::SecretStore> store,
                               std::shared_ptr<PresenceVerifier> verifier = std::make_shared<RefusingPresenceVerifier>(),
                               std::optional<std::string> replacingLegacyService = std::nullopt);

    // Whether a password is stored; never asks the user.
    bool contains(const coding::Uuid& record) const;
    // Replaces the earlier item in one step.
    Expected<Done, KeychainError> save(std::string_view password, const coding::Uuid& record);
    // Nothing when none is stored (without asking); otherwise the password once the verifier
    // confirmed the user, or KeychainError with the verifier's or the store's status.
    Expected<std::optional<std::string>, KeychainError> load(const coding::Uuid& record, std::string_view reason);
    void remove(const coding::Uuid& record);

private:
    std::string service_;
    std::shared_ptr<secret_store::SecretStore> store_;
    std::shared_ptr<PresenceVerifier> verifier_;
};

}  // namespace qm::channel
