/*
 * Keeps one secret-store item per record, found by the record and the store's service name.
 * CredentialStore encodes user name and password together and turns every load failure into
 * nothing. AuthenticatedPasswordStore writes the bare password bytes, and its load() goes through
 * contains(), then the verifier, then the read, so the password is fetched only after the verifier
 * reported success.
 */
#include "kit/channel/credential_store.h"

#include "kit/channel/utf8_text.h"

#include <algorithm>

namespace qm::channel {

std::optional<CredentialStore::Credentials> CredentialStore::load(const coding::Uuid& record) const {
    const auto item = store_->read(keychainItemQuery(record, service_));
    if (item.status != secret_store::status_success) return std::nullopt;
    auto credentials = coding::decode<Credentials>(item.data.view());
    if (!credentials) return std::nullopt;
    return std::move(*credentials);
}

Expected<Done, CredentialStore::SaveError> CredentialStore::save(const Credentials& credentials,
                                                                 const coding::Uuid& record) {
    auto json = coding::encode(credentials);
    // An encoding failure returns before the store is touched, so an earlier item stays as it was.
    if (!json) return unexpected(SaveError(json.error()));
    // Has to be taken before the fill below, which overwrites the encoded text with zeros.
    crypto::SecretBytes data(*json);
    std::fill(json->begin(), json->end(), 0);
    const auto status = store_->write(keychainItemQuery(record, service_), data.view());
    if (status != secret_store::status_success) return unexpected(SaveError(KeychainError{status}));
    return Done{};
}

void CredentialStore::remove(const coding::Uuid& record) { store_->remove(keychainItemQuery(record, service_)); }

AuthenticatedPasswordStore::AuthenticatedPasswordStore(std::string service,
                                                       std::shared_ptr<secret_store::SecretStore> store,
                                                       std::shared_ptr<PresenceVerifier> verifier,
                                                       std::optional<std::string> replacingLegacyService)
    : service_(std::move(service)), store_(std::move(store)), verifier_(std::move(verifier)) {
    // A legacy service equal to our own would delete the very passwords this store is to keep.
    if (replacingLegacyService && *replacingLegacyService != service_) {
        const auto legacy = store_->list(*replacingLegacyService);
        for (const auto& account : legacy.accounts) store_->remove({*replacingLegacyService, account, {}});
    }
}

// Looks through the account names only and reads no password. The comparison needs
// keychainItemQuery to file items under record.text(). A failed listing counts as not stored, so
// load() then gives nothing rather than an error.
bool AuthenticatedPasswordStore::contains(const coding::Uuid& record) const {
    const auto listed = store_->list(service_);
    if (listed.status != secret_store::status_success) return false;
    const auto account = record.text();
    return std::find(listed.accounts.begin(), listed.accounts.end(), account) != listed.accounts.end();
}

Expected<Done, KeychainError> AuthenticatedPasswordStore::save(std::string_view password, const coding::Uuid& record) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    const auto status = store_->write(keychainItemQuery(record, service_), bytes);
    if (status != secret_store::status_success) return unexpected(KeychainError{status});
    return Done{};
}

Expected<std::optional<std::string>, KeychainError> AuthenticatedPasswordStore::load(const coding::Uuid& record,
                                                                                     std::string_view reason) {
    // No item means no question for the user.
    if (!contains(record)) return std::optional<std::string>();
    // A null verifier counts as a refusal: load() fails with -128 instead of skipping the
    // question.
    const auto verified = verifier_ ? verifier_->verify(reason) : RefusingPresenceVerifier::refusedStatus;
    if (verified != secret_store::status_success) return unexpected(KeychainError{verified});
    const auto item = store_->read(keychainItemQuery(record, service_));
    // The item can vanish between contains() and this read, for instance while the user is being
    // asked; that is reported as nothing stored, not as an error.
    if (item.status == secret_store::status_item_not_found) return std::optional<std::string>();
    if (item.status != secret_store::status_success) return unexpected(KeychainError{item.status});
    std::string text(reinterpret_cast<const char*>(item.data.data()), item.data.size());
    // Text that validUtf8 would alter is refused with status_decode, so the caller never receives
    // a password that differs from the stored bytes.
    if (validUtf8(text) != text) return unexpected(KeychainError{secret_store::status_decode});
    return std::optional<std::string>(std::move(text));
}

void AuthenticatedPasswordStore::remove(const coding::Uuid& record) { store_->remove(keychainItemQuery(record, service_)); }

}  // namespace qm::channel
