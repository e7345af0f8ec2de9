// Receiving another device's offer: merging statements and cards under the same key, following
// key changes to a newer key, joining a roster this device is not on when the policy allows it,
// and noticing when the offer takes this device off. Works on values only and never fails; an
// offer that does not verify leaves the roster as it was.
#include <algorithm>
#include "platform/crypto/crypto.h"

#include "kit/pairing/device_roster.h"
#include "platform/crypto/public_key.h"

namespace qm::pairing {

namespace {

using crypto::ByteView;
using Member = DeviceRoster::Member;
using Result = DeviceRoster::Change::Result;


// An absent roster gives an empty list, so receive can compare before and after without a special
// case for a device that had none.
std::vector<Member> othersOf(const std::optional<DeviceRoster>& roster, ByteView me) {
    if (!roster) return {};
    auto list = roster->members();
    std::erase_if(list, [&](const Member& m) { return crypto::same_bytes(m.key, me); });
    return list;
}

// Compares keys only, so a member whose other details changed counts as neither gained nor lost.
bool listsKey(const std::vector<Member>& list, ByteView key) {
    return std::ranges::any_of(list, [&](const Member& m) { return crypto::same_bytes(m.key, key); });
}

// True when the new card wins over the held one: later, then the greater payload text, then the
// greater signature text, so every device settles on the same card.
bool cardWins(const DeviceRoster::CardEntry& fresh, const DeviceRoster::CardEntry& held) {
    // Two cards equal in all three respects give false, so receiving the held card again is not a
    // change.
    if (fresh.card.updated != held.card.updated) return fresh.card.updated > held.card.updated;
    const std::string a = urlSafeBase64(fresh.signedStatement.payload), b = urlSafeBase64(held.signedStatement.payload);
    if (a != b) return a > b;
    return urlSafeBase64(fresh.signedStatement.signature) > urlSafeBase64(held.signedStatement.signature);
}

}  // namespace

// Depends on which entries are live at the moment of the call, so it has to run after the entries
// have been updated. The answer tells whether a card went.
bool DeviceRoster::dropCardsOfNonMembers() {
    return std::erase_if(cards, [&](const auto& item) { return !entryIsLive(item.first); }) != 0;
}

bool DeviceRoster::mergeCards(const Offer& offer) {
    bool changed = false;
    // Cards past statementsRead are ignored, which bounds the verification work one offer can
    // cause.
    const std::size_t count = std::min(offer.cards.size(), statementsRead);
    for (std::size_t i = 0; i < count; ++i) {
        auto card = verifiedCard(offer.cards[i]);
        // A card needs a live entry for its key. That is why the callers put the offered entries
        // in place before they merge cards.
        if (!card || !entryIsLive(card->key)) continue;
        CardEntry fresh{std::move(*card), offer.cards[i]};
        const auto held = cards.find(fresh.card.key);
        if (held == cards.end()) {
            // The key is copied out before fresh is moved into the map, so the map's key never
            // comes from a moved-from card.
            RosterBytes key = fresh.card.key;
            cards.emplace(std::move(key), std::move(fresh));
            changed = true;
        } else if (cardWins(fresh, held->second)) {
            held->second = std::move(fresh);
            changed = true;
        }
    }
    return changed;
}

bool DeviceRoster::mergeStatements(const Offer& offer) {
    bool changed = false;
    const std::size_t count = std::min(offer.members.size(), statementsRead);
    for (std::size_t i = 0; i < count; ++i) {
        // Verified against this roster's own root. A statement that fails is skipped alone and the
        // rest of the offer still counts.
        auto stated = verifiedMember(offer.members[i], root);
        if (!stated) continue;
        Entry fresh{std::move(*stated), offer.members[i]};
        const auto held = entries.find(fresh.member.key);
        if (held != entries.end()) {
            if (supersedes(fresh, held->second)) {
                held->second = std::move(fresh);
                changed = true;
            }
        } else if (entries.size() < distinctKeysLimit) {
            // The limit holds back new keys only; a full map still takes superseding statements
            // for keys it already has.
            RosterBytes key = fresh.member.key;
            entries.emplace(std::move(key), std::move(fresh));
            changed = true;
        }
    }
    // The statements just merged may have removed a member, so its card goes first, and the
    // offered cards are then judged against the updated entries. Both calls run whether or not
    // something changed before.
    if (dropCardsOfNonMembers()) changed = true;
    if (mergeCards(offer)) changed = true;
    return changed;
}

// Sorts the offer by its root: the same root merges statement by statement, a retired root is
// behind, and a root reachable through a chain of rotations replaces this roster's content.
// Everything else is foreign, which receive may turn into a join.
DeviceRoster::Outcome DeviceRoster::merge(const Offer& offer) {
    if (!crypto::ed25519_public_key_valid(offer.root)) return Outcome::foreign;
    if (offer.root == root) return mergeStatements(offer) ? Outcome::updated : Outcome::unchanged;
    // Tested before the chain, so a key this roster has already left is never followed again.
    if (retired.contains(offer.root)) return Outcome::behind;
    auto chain = forwardChain(offer);
    if (!chain) return Outcome::foreign;
    // Checked before the first field is written: an offer with a good chain but unverifiable
    // content leaves the roster whole.
    auto content = verifiedContent(offer);
    if (!content) return Outcome::unchanged;

    for (const Rotation& rotation : *chain) retire(rotation.from);
    rotations.insert(rotations.end(), chain->begin(), chain->end());
    // The oldest rotations go from the front. With maxRotations + 2 held, the first two are
    // erased.
    if (rotations.size() > maxRotations)
        rotations.erase(rotations.begin(), rotations.end() - static_cast<std::ptrdiff_t>(maxRotations));
    root = offer.root;
    base = offer.base;
    baseInfo = std::move(content->base);
    // Replaced, not merged: a member known only under the old root is gone unless the offer brings
    // it. receive reports such members as lost.
    entries = std::move(content->entries);
    dropCardsOfNonMembers();
    mergeCards(offer);
    // A note stays only while its key is live and the new base counts fewer removals than the
    // note. A note numbered 3 stays at a base count of 2 and goes at 3.
    std::erase_if(removals, [&](const RemovalNote& note) {
        return !entryIsLive(note.key) || baseRemovalCount(note.key) >= note.number;
    });
    return Outcome::updated;
}

// Builds a roster from the offer alone, and only if the content verifies and lists this device.
// The join policy is not looked at here; that is left to tryJoin.
std::optional<DeviceRoster> DeviceRoster::adopt(const Offer& offer, std::span<const std::uint8_t> me) {
    auto content = verifiedContent(offer);
    if (!content) return std::nullopt;
    auto [chain, froms] = backwardChain(offer);
    DeviceRoster roster;
    roster.root = offer.root;
    roster.base = offer.base;
    roster.baseInfo = std::move(content->base);
    // Reads the chain before the next line moves it into the roster.
    for (const Rotation& rotation : chain) roster.retire(rotation.from);
    roster.rotations = std::move(chain);
    roster.entries = std::move(content->entries);
    roster.mergeCards(offer);
    if (!roster.isMember(me)) return std::nullopt;
    return roster;
}

// Snapshots the old roster, merges into a copy or joins, stores the result in `into`, and then
// works out the Change by comparing the member lists from before and after. When this device is no
// longer a member, `into` ends up empty and the Change carries what is needed to explain the loss.
DeviceRoster::Change DeviceRoster::receive(const Offer& offer, std::optional<DeviceRoster>& into,
                                           std::span<const std::uint8_t> me, std::span<const std::uint8_t> from,
                                           JoinPolicy join, const std::set<RosterBytes>& refusing,
                                           const std::set<RosterBytes>& refusingLists,
                                           const std::optional<Rejoin>& rejoin, coding::Date now) {
    VerificationScope scope;
    // Pruned before the snapshot, so old and the working copy start from the same removal notes.
    if (into) into->pruneRemovalNotes(now);
    const std::optional<DeviceRoster> old = into;
    const std::vector<Member> oldOthers = othersOf(old, me);

    // A roster this device is not on, taken only as the policy allows.
    auto tryJoin = [&]() -> std::optional<DeviceRoster> {
        auto adopted = adopt(offer, me);
        // The sender must be a member of the very roster it offers.
        if (!adopted || !adopted->isMember(from)) return std::nullopt;
        // One live member on the refusing list blocks the whole roster; a removed entry for such a
        // key does not.
        for (const auto& [key, entry] : adopted->entries)
            if (!entry.member.removed && refusing.contains(key)) return std::nullopt;
        const std::set<RosterBytes> oldLineage = old ? old->lineage() : std::set<RosterBytes>{};
        const std::set<RosterBytes> adoptedLineage = adopted->lineage();
        // The old keys are retired in a copy, after adoptedLineage was taken, so the overlap test
        // below sees only what the offer brought.
        DeviceRoster held = *adopted;
        for (const auto& key : oldLineage) held.retire(key);
        // This policy skips the tests below, but the membership and refusing checks above have
        // already applied.
        if (join == JoinPolicy::always) return held;
        // Joining must not abandon anyone but the sender. With old others A and B, an offer from A
        // is turned down; with A alone it passes.
        for (const Member& other : oldOthers)
            if (!crypto::same_bytes(other.key, from)) return std::nullopt;
        // A key common to both lineages means the rosters are related, and then neither replaces
        // the other by a join.
        for (const auto& key : oldLineage)
            if (adoptedLineage.contains(key)) return std::nullopt;
        const bool refused = std::ranges::any_of(adoptedLineage, [&](const auto& key) { return refusingLists.contains(key); });
        if (!refused) return held;
        // A refused list is taken back only if it knows of the removal noted in leftAt. After
        // leaving at count 2, an offer counting 1 stays refused and one counting 2 is accepted.
        if (rejoin && adoptedLineage.contains(rejoin->root) && adopted->removalCount(me) >= rejoin->removals) return held;
        return std::nullopt;
    };

    Result result = Result::foreign;
    if (old) {
        DeviceRoster working = *old;
        switch (working.merge(offer)) {
            case Outcome::unchanged: result = Result::unchanged; break;
            case Outcome::updated: result = Result::updated; break;
            case Outcome::behind: result = Result::behind; break;
            case Outcome::foreign: result = Result::foreign; break;
        }
        // Only a foreign offer can lead to a join; one that is behind or unchanged never displaces
        // the held roster.
        if (result == Result::foreign && join != JoinPolicy::never) {
            if (auto joined = tryJoin()) {
                working = std::move(*joined);
                result = Result::joined;
            }
        }
        into = std::move(working);
    } else {
        std::optional<DeviceRoster> joined;
        if (join != JoinPolicy::never) joined = tryJoin();
        if (!joined) return Change::of(Result::foreign);
        into = std::move(joined);
        result = Result::joined;
    }

    Change change = Change::of(result);
    if ((result == Result::updated || result == Result::joined) && !into->isMember(me)) {
        const DeviceRoster fresh = std::move(*into);
        into.reset();
        change.result = Result::removed;
        change.lost = oldOthers;
        for (const Member& other : oldOthers) {
            // Lists those the new roster did not deliberately remove: still members there, or
            // missing without a higher count. With a count of 1 before, 1 now is not carried,
            // while 2 now is a real removal.
            const std::uint32_t before = old ? old->removalCount(other.key) : 0;
            if (fresh.isMember(other.key) || fresh.removalCount(other.key) <= before) change.notCarried.push_back(other);
        }
        const std::uint32_t mineBefore = old ? old->removalCount(me) : 0;
        // A higher count means a removal was stated for this device; an equal one means the new
        // roster merely lacks it.
        change.removedOnPurpose = mineBefore < fresh.removalCount(me);
        change.leftAt = Rejoin{fresh.root, fresh.removalCount(me)};
        return change;
    }

    const std::vector<Member> newOthers = othersOf(into, me);
    for (const Member& other : newOthers)
        if (!listsKey(oldOthers, other.key)) change.gained.push_back(other);
    for (const Member& other : oldOthers)
        if (!listsKey(newOthers, other.key)) change.lost.push_back(other);
    // After a join every lost member counts as not carried, whatever the counts say. After a merge
    // only those whose removal count did not rise do.
    if (old && into) {
        for (const Member& other : change.lost)
            if (result == Result::joined || into->removalCount(other.key) <= old->removalCount(other.key))
                change.notCarried.push_back(other);
    }
    // A sender that is behind gets an answer in any case. Otherwise one is due only if this
    // roster's own offer now differs from the received one, so two devices that agree stop
    // replying.
    if (result == Result::behind) change.reply = true;
    else if (result != Result::foreign) change.reply = !(into->offer() == offer);
    return change;
}

}  // namespace qm::pairing
