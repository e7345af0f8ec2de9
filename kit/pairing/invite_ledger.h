// The host's open phone invites: one record per invite with what it grants and the digest of its
// secret (never the secret), at most five at a time. Plain value without locking; the host keeps
// it inside its pairing state and changes copies on its main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/channel/trusted_peer.h"
#include "kit/coding/json_coding.h"
#include "kit/coding/wipe.h"
#include "kit/wire/pairing_records.h"
#include "kit/wire/permissions.h"

namespace qm::pairing {

struct InviteLedger {
    struct Record {
        std::string id;
        std::optional<wire::DevicePermissions> permissions;
        std::optional<channel::AccessDuration> accessDuration;
        std::optional<bool> includePrivateNetwork;
        std::optional<bool> supportsRelay;
        std::optional<bool> supportsKnock;
        std::optional<bool> ownDevice;
        std::optional<std::vector<std::uint8_t>> enrollmentKey;  // the enrollment identity's network key
        std::vector<std::uint8_t> secretHash;                    // SHA-256 of the secret
        coding::Date createdAt;
        coding::Date expires;
        std::string origin;  // "menu", "setup", "command line"
        std::optional<channel::InviteReach> reach;
        std::optional<bool> canInvite;

        static constexpr std::string_view codingName = "Record";
        static constexpr auto codingFields() {
            using Self = Record;
            return coding::fieldList(QM_FIELD("id", id), QM_FIELD("permissions", permissions),
                                     QM_FIELD("accessDuration", accessDuration),
                                     QM_FIELD("includePrivateNetwork", includePrivateNetwork),
                                     QM_FIELD("supportsRelay", supportsRelay), QM_FIELD("supportsKnock", supportsKnock),
                                     QM_FIELD("ownDevice", ownDevice), QM_FIELD("enrollmentKey", enrollmentKey),
                                     QM_FIELD("secretHash", secretHash), QM_FIELD("createdAt", createdAt),
                                     QM_FIELD("expires", expires), QM_FIELD("origin", origin), QM_FIELD("reach", reach),
                                     QM_FIELD("canInvite", canInvite));
        }
        QM_RECORD_EQUALITY(Record)
    };

    struct Redemption {
        enum class Kind { accepted, unknown, expired, wrongSecret };
        Kind kind = Kind::unknown;
        std::optional<Record> record;  // accepted only
        friend bool operator==(const Redemption&, const Redemption&) = default;
    };

    struct Minted {
        Record record;
        std::vector<std::uint8_t> secret;  // 32 bytes; kept nowhere else, wiped when this goes
        ~Minted() { coding::wipeSecret(secret); }
    };

    static constexpr std::size_t maxOutstanding = 5;
    static constexpr double shortestLifetime = 60;
    static constexpr double longestLifetime = 300;

    std::vector<Record> records;  // oldest first

    // Exactly 16 characters, each 0-9 or a-f. Checks the form only.
    static bool isValidID(std::string_view id) { return PairingInvite::isValidID(id); }

    std::vector<Record> outstanding(coding::Date now) const;
    void prune(coding::Date now);
    void insert(Record record);
    struct MintOptions {
        bool includePrivateNetwork = false;
        bool supportsKnock = false;
        bool supportsRelay = false;
        std::optional<wire::DevicePermissions> permissions;
        std::optional<channel::AccessDuration> accessDuration;
        bool ownDevice = false;
        std::optional<channel::InviteReach> reach;
        bool canInvite = false;
    };
    Minted mint(coding::Date now, double lifetime, std::string origin, const MintOptions& options);
    Redemption redeem(std::string_view id, std::span<const std::uint8_t> secret, coding::Date now);
    void cancel(std::string_view id);

    static constexpr std::string_view codingName = "InviteLedger";
    static constexpr auto codingFields() {
        using Self = InviteLedger;
        return coding::fieldList(QM_FIELD("records", records));
    }
    QM_RECORD_EQUALITY(InviteLedger)
};

// The digest of an invite secret compared with a stored one over all bytes, in constant time.
bool secretMatches(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> secretHash);

}  // namespace qm::pairing
