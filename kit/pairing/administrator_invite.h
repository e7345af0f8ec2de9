// An invite the enrolled administrator makes for a host without anyone at that host: a ledger
// record wrapped with the target host's key and a short deadline in a claim, signed with the
// administrator's Ed25519 key. The target host checks it against the administrator key it has
// enrolled before putting the record into its own ledger. Plain values; usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/pairing/invite_ledger.h"
#include "platform/crypto/crypto.h"

namespace qm::pairing {

struct AdministratorInvite {
    struct Claim {
        std::vector<std::uint8_t> hostKey;  // the target host's raw Ed25519 public key
        InviteLedger::Record record;        // as the administrator minted it
        coding::Date deadline;              // until when the target host accepts the claim

        static constexpr std::string_view codingName = "Claim";
        static constexpr auto codingFields() {
            using Self = Claim;
            return coding::fieldList(QM_FIELD("hostKey", hostKey), QM_FIELD("record", record),
                                     QM_FIELD("deadline", deadline));
        }
        QM_RECORD_EQUALITY(Claim)
    };

    static constexpr std::size_t payloadLimit = 2048;
    static constexpr double longestDeadline = 120;  // seconds after the check
    static constexpr double earliestCreation = 120; // seconds before the check
    static constexpr double clockSkew = 30;         // seconds a record may be dated ahead
    static constexpr std::string_view origin = "command line";

    std::vector<std::uint8_t> payload;    // the claim's JSON, exactly the signed bytes
    std::vector<std::uint8_t> signature;  // Ed25519 over the signing context followed by payload

    // Writes the claim's JSON and signs it. Checks nothing; nothing only when the writer fails.
    static std::optional<AdministratorInvite> make(const InviteLedger::Record& record,
                                                   std::span<const std::uint8_t> hostKey, coding::Date deadline,
                                                   const crypto::SecretKey32& signer);

    // The claim when the invite is signed by `administratorKey`, made for `hostKey`, current at
    // `now` and asks for nothing but a plain invite; otherwise nothing, without a reason.
    std::optional<Claim> verified(std::span<const std::uint8_t> administratorKey,
                                  std::span<const std::uint8_t> hostKey, coding::Date now) const;

    static constexpr std::string_view codingName = "AdministratorInvite";
    static constexpr auto codingFields() {
        using Self = AdministratorInvite;
        return coding::fieldList(QM_FIELD("payload", payload), QM_FIELD("signature", signature));
    }
    QM_RECORD_EQUALITY(AdministratorInvite)
};

}  // namespace qm::pairing
