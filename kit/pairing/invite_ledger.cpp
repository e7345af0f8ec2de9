#include "kit/pairing/invite_ledger.h"

#include <algorithm>
#include <array>

#include "kit/mesh/peer_key.h"
#include "kit/pairing/enrollment_identity.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/digests.h"

namespace qm::pairing {

namespace {

bool isWindowOrigin(std::string_view origin) { return origin == "menu" || origin == "setup"; }

std::optional<bool> trueOrAbsent(bool flag) { return flag ? std::optional<bool>(true) : std::nullopt; }

std::string randomID() {
    std::array<std::uint8_t, 8> bytes{};
    crypto::random_bytes(bytes);
    return crypto::hex_lower(bytes);
}

}  // namespace

bool secretMatches(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> secretHash) {
    const auto digest = crypto::sha256(secret);
    // Equal lengths are compared over every byte whatever the first difference.
    return crypto::equal_constant_time(digest, secretHash);
}

std::vector<InviteLedger::Record> InviteLedger::outstanding(coding::Date now) const {
    std::vector<Record> out;
    for (const auto& record : records)
        if (now < record.expires) out.push_back(record);
    return out;
}

void InviteLedger::prune(coding::Date now) {
    std::erase_if(records, [&](const Record& record) { return now >= record.expires; });
}

void InviteLedger::insert(Record record) {
    records.push_back(std::move(record));
    if (records.size() > maxOutstanding)
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - maxOutstanding));
}

InviteLedger::Minted InviteLedger::mint(coding::Date now, double lifetime, std::string origin, const MintOptions& options) {
    prune(now);
    if (isWindowOrigin(origin)) std::erase_if(records, [](const Record& r) { return isWindowOrigin(r.origin); });

    std::vector<std::uint8_t> secret(32);
    crypto::random_bytes(secret);

    Record record;
    record.id = randomID();
    record.permissions = options.permissions;
    record.accessDuration = options.accessDuration;
    record.includePrivateNetwork = trueOrAbsent(options.includePrivateNetwork);
    record.supportsRelay = trueOrAbsent(options.supportsRelay);
    record.supportsKnock = trueOrAbsent(options.supportsKnock);
    if (auto identity = enrollmentIdentity(secret)) {
        if (auto networkKey = mesh::SessionNodeKeys::peerKey(identity->publicKey()))
            record.enrollmentKey = std::vector<std::uint8_t>(networkKey->begin(), networkKey->end());
    }
    const bool lastsForever = !options.accessDuration || *options.accessDuration == channel::AccessDuration::never;
    const bool fullAccess = !options.permissions || options.permissions->isFullAccess();
    record.ownDevice = trueOrAbsent(options.ownDevice && lastsForever && fullAccess);
    const auto digest = crypto::sha256(secret);
    record.secretHash.assign(digest.begin(), digest.end());
    record.createdAt = now;
    // A lifetime that is no number counts as the shortest.
    const double kept = lifetime > longestLifetime ? longestLifetime : lifetime >= shortestLifetime ? lifetime : shortestLifetime;
    record.expires = coding::Date{now.secondsSinceReference + kept};
    record.origin = std::move(origin);
    record.reach = options.reach;
    record.canInvite = trueOrAbsent(options.canInvite && options.reach.has_value());

    insert(record);
    return {std::move(record), std::move(secret)};
}

InviteLedger::Redemption InviteLedger::redeem(std::string_view id, std::span<const std::uint8_t> secret, coding::Date now) {
    auto found = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
    if (found == records.end()) return {Redemption::Kind::unknown, std::nullopt};
    if (now >= found->expires) {
        records.erase(found);
        return {Redemption::Kind::expired, std::nullopt};
    }
    if (!secretMatches(secret, found->secretHash)) return {Redemption::Kind::wrongSecret, std::nullopt};
    Record accepted = std::move(*found);
    records.erase(found);
    return {Redemption::Kind::accepted, std::move(accepted)};
}

void InviteLedger::cancel(std::string_view id) {
    std::erase_if(records, [&](const Record& r) { return r.id == id; });
}

}  // namespace qm::pairing
