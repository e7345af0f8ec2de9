// What a device keeps to redeem a pairing invite for a Mac: the invite's secret, expiry and
// reachability facts, one secret-store item per saved Mac until the invite expires; and the saved
// Mac made from the invite. A value holding a shared store; calls are synchronous on the
// caller's thread.
#pragma once

#include "kit/channel/identity_store.h"
#include "kit/coding/json_coding.h"
#include "kit/files/saved_mac.h"
#include "kit/wire/pairing_records.h"
#include "platform/secret_store/secret_store.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::channel {

class InviteKeyStore {
public:
    struct Pending {
        std::string id;
        std::vector<std::uint8_t> secret;
        coding::Date expires;
        std::optional<std::vector<std::string>> enrollmentCandidates;
        std::optional<bool> supportsRelay;
        std::optional<bool> supportsKnock;
        std::optional<std::vector<std::string>> addresses;

        static constexpr std::string_view codingName = "Pending";
        static constexpr auto codingFields() {
            using Self = Pending;
            return coding::fieldList(QM_FIELD("id", id), QM_FIELD("secret", secret), QM_FIELD("expires", expires),
                                     QM_FIELD("enrollmentCandidates", enrollmentCandidates),
                                     QM_FIELD("supportsRelay", supportsRelay), QM_FIELD("supportsKnock", supportsKnock),
                                     QM_FIELD("addresses", addresses));
        }
        friend bool operator==(const Pending& a, const Pending& b) { return coding::recordsEqual(a, b); }
    };

    using SaveError = std::variant<coding::CodingError, KeychainError>;

    InviteKeyStore(std::string service, std::shared_ptr<secret_store::SecretStore> store)
        : service_(std::move(service)), store_(std::move(store)) {}
    const std::string& service() const { return service_; }

    // Replaces any earlier record for the Mac in one step.
    Expected<Done, SaveError> save(const Pending& pending, const coding::Uuid& mac);
    // The record while it has not expired; an expired one is deleted. Unreadable or undecodable
    // items give nothing and stay.
    std::optional<Pending> load(const coding::Uuid& mac, coding::Date now) const;
    void remove(const coding::Uuid& mac);

private:
    std::string service_;
    std::shared_ptr<secret_store::SecretStore> store_;
};

// A new saved Mac from an invite: named after the Mac ("Mac" when unnamed), reached at the
// invite's first address (port 47020 when there is none), with its further addresses as remote
// endpoints and the invite's Mac key as the pending invite key.
files::SavedMac savedMacFromInvite(const pairing::PairingInvite& invite, const coding::Uuid& id);

}  // namespace qm::channel
