// What a device does with its own copy of the roster: found it, state members, take them off,
// move to a fresh key, publish its card, and the queries and offers the holders read. Every
// change checks everything that can fail before it touches the roster, and a key change builds
// the whole new roster before it replaces the old one, so a failure leaves roster and authority
// as they were.
#include <algorithm>
#include "platform/crypto/crypto.h"

#include "kit/pairing/device_roster.h"
#include "kit/pairing/roster_names.h"
#include "platform/crypto/public_key.h"

namespace qm::pairing {

namespace {

using crypto::ByteView;

RosterBytes bytesOf(ByteView key) { return RosterBytes(key.begin(), key.end()); }
RosterBytes bytesOf(const crypto::Key32& key) { return RosterBytes(key.begin(), key.end()); }


bool anyManager(const std::vector<DeviceRoster::Member>& list) {
    return std::ranges::any_of(list, [](const DeviceRoster::Member& m) { return m.manager; });
}

// Takes the list by value, so the caller's list keeps the member.
std::vector<DeviceRoster::Member> without(std::vector<DeviceRoster::Member> list, ByteView key) {
    std::erase_if(list, [&](const DeviceRoster::Member& m) { return crypto::same_bytes(m.key, key); });
    return list;
}

// Stops at the top value: a wrap to 0 would turn the highest removal count into none.
std::uint32_t plusOne(std::uint32_t n) { return n == 0xFFFFFFFFu ? n : n + 1; }

}  // namespace

std::string_view DeviceRoster::caseName(Change::Result result) {
    switch (result) {
        case Change::Result::unchanged: return "unchanged";
        case Change::Result::updated: return "updated";
        case Change::Result::joined: return "joined";
        case Change::Result::behind: return "behind";
        case Change::Result::foreign: return "foreign";
        case Change::Result::removed: return "removed";
    }
    return "unchanged";
}

// ---- Queries ----

bool DeviceRoster::entryIsLive(std::span<const std::uint8_t> key) const {
    // A device taken off can stay in `entries` as a tombstone, an entry marked removed, so finding
    // the key does not yet mean membership.
    const auto found = entries.find(bytesOf(key));
    return found != entries.end() && !found->second.member.removed;
}

// Sorts by the name's order key and then by the key's base64 text, so the order is settled even
// for equal names. "Zoe" and "anna" compare as "zoe" and "anna", which puts "anna" first; with
// "Anna" and "anna" the device key decides. The pointers into `entries` hold because nothing
// changes the map meanwhile.
std::vector<DeviceRoster::Member> DeviceRoster::members() const {
    struct Sorted {
        std::u32string name;
        std::string key;
        const Member* member;
    };
    std::vector<Sorted> live;
    for (const auto& [key, entry] : entries)
        if (!entry.member.removed) live.push_back({nameOrderKey(entry.member.name), urlSafeBase64(key), &entry.member});
    std::ranges::sort(live, [](const Sorted& a, const Sorted& b) {
        return std::tie(a.name, a.key) < std::tie(b.name, b.key);
    });
    std::vector<Member> out;
    out.reserve(live.size());
    for (const auto& item : live) out.push_back(*item.member);
    return out;
}

std::optional<DeviceRoster::Member> DeviceRoster::member(std::span<const std::uint8_t> key) const {
    const auto found = entries.find(bytesOf(key));
    if (found == entries.end() || found->second.member.removed) return std::nullopt;
    return found->second.member;
}

bool DeviceRoster::isMember(std::span<const std::uint8_t> key) const { return entryIsLive(key); }

bool DeviceRoster::isManager(std::span<const std::uint8_t> key) const {
    const auto found = entries.find(bytesOf(key));
    return found != entries.end() && !found->second.member.removed && found->second.member.manager;
}

std::optional<DeviceRoster::Card> DeviceRoster::card(std::span<const std::uint8_t> key) const {
    const auto found = cards.find(bytesOf(key));
    if (found == cards.end()) return std::nullopt;
    return found->second.card;
}

bool DeviceRoster::wasTakenOff(std::span<const std::uint8_t> key) const {
    // A live member may still have a removal count from an earlier time, so membership is ruled
    // out first. After that there are two traces to look for: a tombstone under the current key,
    // or a count in the base, which is where changeKey() moves tombstones.
    if (isMember(key)) return false;
    const auto found = entries.find(bytesOf(key));
    return (found != entries.end() && found->second.member.removed) || baseRemovalCount(key) != 0;
}

bool DeviceRoster::accepts(const std::optional<Authority>& authority) const {
    return authority && crypto::same_bytes(authority->publicKey(), root);
}

bool DeviceRoster::acceptsKey(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> me) const {
    if (!isManager(me)) return false;
    return accepts(Authority::fromRaw(raw));
}

DeviceRoster::Offer DeviceRoster::offer() const {
    Offer out = farewell();
    for (const auto& [key, entry] : cards) out.cards.push_back(entry.signedStatement);
    // Sorted by payload, so the order in the offer does not hang on the order of the container.
    std::ranges::sort(out.cards, [](const Signed& a, const Signed& b) { return a.payload < b.payload; });
    return out;
}

DeviceRoster::Offer DeviceRoster::farewell() const {
    Offer out;
    out.root = root;
    out.base = base;
    out.rotations = rotations;
    // Tombstones go out along with live members; they are how a receiver learns that a device was
    // taken off.
    for (const auto& [key, entry] : entries) out.members.push_back(entry.signedStatement);
    std::ranges::sort(out.members, [](const Signed& a, const Signed& b) { return a.payload < b.payload; });
    return out;
}

bool DeviceRoster::vouches(const Offer& offer, std::span<const std::uint8_t> key) const {
    // Offers made under a retired root still count, so a device that missed a key change can be
    // recognised. The statements are then verified against the offer's own root, not the current
    // one.
    if (offer.root != root && !retired.contains(offer.root)) return false;
    // Bounds the number of signatures checked, however long the offer is.
    const std::size_t count = std::min(offer.members.size(), statementsRead);
    for (std::size_t i = 0; i < count; ++i) {
        const auto stated = verifiedMember(offer.members[i], offer.root);
        if (stated && !stated->removed && crypto::same_bytes(stated->key, key)) return true;
    }
    return false;
}

// ---- Changes ----

std::optional<DeviceRoster::Failure> DeviceRoster::signEntry(const Member& member, const Authority& authority) {
    // The authority must belong to the root already set in this roster, so create() and
    // changeKey() set the root before they sign entries. The entry is stored only once it is
    // signed, and it replaces an earlier one for the same key, tombstones included.
    if (!crypto::same_bytes(authority.publicKey(), root)) return Failure::notManager;
    if (!member.isValid()) return Failure::invalid;
    auto statement = signStatement({root, member}, authority);
    if (!statement) return Failure::invalid;
    entries.insert_or_assign(member.key, Entry{member, std::move(*statement)});
    return std::nullopt;
}

Expected<DeviceRoster::Created, DeviceRoster::Failure> DeviceRoster::create(std::span<const std::uint8_t> founder,
                                                                             std::string_view name, Kind kind) {
    // The founder starts as a manager at revision 1, so a new roster has someone who may change
    // it.
    const Member first{bytesOf(founder), std::string(name), kind, true, 1, false};
    if (!first.isValid()) return unexpected(Failure::invalid);
    Authority authority = Authority::generate();
    DeviceRoster roster;
    roster.root = bytesOf(authority.publicKey());
    roster.baseInfo = Base{roster.root, {first.key}, {}};
    auto base = signBase(roster.baseInfo, authority);
    if (!base) return unexpected(Failure::invalid);
    roster.base = std::move(*base);
    if (auto failure = roster.signEntry(first, authority)) return unexpected(*failure);
    return Created{std::move(roster), std::move(authority)};
}

std::optional<DeviceRoster::Failure> DeviceRoster::add(std::span<const std::uint8_t> key, std::string_view name, Kind kind,
                                                       bool manager, std::span<const std::uint8_t> by,
                                                       std::optional<Authority>& authority) {
    if (!accepts(authority)) return Failure::notManager;
    const auto oldEntry = entries.find(bytesOf(key));
    const Member* old = oldEntry == entries.end() ? nullptr : &oldEntry->second.member;
    const bool oldLive = old && !old->removed;
    // A known device goes one revision up, from 4 to 5 for example, so that the new statement can
    // be told from the old. An unknown device, or one at the limit, gets 1.
    Member next{bytesOf(key), std::string(name), kind, manager,
                old && old->revision < revisionLimit ? old->revision + 1 : 1, false};
    if (!next.isValid()) return Failure::invalid;
    // Nothing would change, so this counts as success without a new signature.
    if (oldLive && sameName(old->name, next.name) && old->kind == kind && old->manager == manager) return std::nullopt;

    // The device itself is taken out before counting, so a full roster can still rename a member
    // or change its role. The checks then run on the list as it would be afterwards, which is why
    // a sole manager demoting itself gets lastManager and not isSelf.
    std::vector<Member> list = without(members(), key);
    if (list.size() >= maxMembers) return Failure::full;
    list.push_back(next);
    if (!anyManager(list)) return Failure::lastManager;
    const bool demotion = oldLive && old->manager && !manager;
    if (demotion && crypto::same_bytes(by, key)) return Failure::isSelf;

    // A plain signed entry is enough for a change to a live member or for a device with no entry,
    // while there is room. The rest needs a new key: a demoted manager may still hold the old one,
    // a tombstone is being reversed, or a revision or entry limit is reached.
    const bool plain = (oldLive && !demotion && old->revision < revisionLimit) || (!old && entries.size() < entriesLimit);
    if (plain) {
        if (auto failure = signEntry(next, *authority)) return failure;
    } else {
        list.back().revision = 1;
        if (auto failure = changeKey(list, {}, authority)) return failure;
    }
    // A note left behind would make reapplyRemovals() take the device off again.
    std::erase_if(removals, [&](const RemovalNote& note) { return crypto::same_bytes(note.key, key); });
    return std::nullopt;
}

std::optional<DeviceRoster::Failure> DeviceRoster::setManager(std::span<const std::uint8_t> key, bool manager,
                                                              std::span<const std::uint8_t> by,
                                                              std::optional<Authority>& authority) {
    // `present` is a copy, so its name stays valid while add() replaces the entry it came from.
    if (const auto present = member(key)) return add(key, present->name, present->kind, manager, by, authority);
    return accepts(authority) ? Failure::unknownDevice : Failure::notManager;
}

std::optional<DeviceRoster::Failure> DeviceRoster::remove(std::span<const std::uint8_t> key, std::span<const std::uint8_t> by,
                                                          std::optional<Authority>& authority, coding::Date now) {
    if (!accepts(authority)) return Failure::notManager;
    const auto present = member(key);
    if (!present) return Failure::unknownDevice;
    const std::vector<Member> others = without(members(), key);
    // With nobody else left, the last-manager and self checks do not apply, so the last device can
    // take itself off.
    if (!others.empty()) {
        if (!anyManager(others)) return Failure::lastManager;
        if (crypto::same_bytes(by, key)) return Failure::isSelf;
    }
    const std::size_t tombstones = static_cast<std::size_t>(
        std::ranges::count_if(entries, [](const auto& item) { return item.second.member.removed; }));
    // An ordinary member gets a tombstone one revision up: revision 4 becomes 5, marked removed. A
    // manager may hold the private key, so removing one changes the key, as does running out of
    // revisions or tombstones.
    if (!present->manager && present->revision < revisionLimit && tombstones < tombstonesLimit) {
        Member gone = *present;
        gone.revision += 1;
        gone.removed = true;
        if (auto failure = signEntry(gone, *authority)) return failure;
        cards.erase(bytesOf(key));
        std::erase_if(removals, [&](const RemovalNote& note) { return crypto::same_bytes(note.key, key); });
        // The note's count is one above the base's, which is also what changeKey() reaches when it
        // counts the tombstone: from 2, both give 3. Beyond the limit the oldest notes go first.
        removals.push_back({bytesOf(key), now, plusOne(baseRemovalCount(key))});
        while (removals.size() > removalNotesLimit) removals.erase(removals.begin());
        return std::nullopt;
    }
    return changeKey(others, {bytesOf(key)}, authority);
}

std::optional<DeviceRoster::Failure> DeviceRoster::changeKey(const std::vector<Member>& list,
                                                             const std::vector<RosterBytes>& removed,
                                                             std::optional<Authority>& authority) {
    if (!accepts(authority)) return Failure::notManager;
    // Validity is checked before a key is made, at revision 1, since that is how each member is
    // restated below.
    for (const Member& m : list) {
        Member restated = m;
        restated.revision = 1;
        if (!restated.isValid()) return Failure::invalid;
    }
    Authority next = Authority::generate();
    const RosterBytes nextRoot = bytesOf(next.publicKey());

    DeviceRoster fresh = *this;
    // The old key signs the new root, which links the two for devices that only know the old one.
    // Only the newest maxRotations links are kept.
    fresh.rotations.push_back(signRotation(*authority, nextRoot));
    if (fresh.rotations.size() > maxRotations)
        fresh.rotations.erase(fresh.rotations.begin(), fresh.rotations.end() - static_cast<std::ptrdiff_t>(maxRotations));
    fresh.retire(root);
    fresh.root = nextRoot;

    // A set, so a device that is both in `removed` and a tombstone is counted once. A device with
    // count 1 in the base goes to 2, and one without a count starts at 1.
    std::set<RosterBytes> counted(removed.begin(), removed.end());
    for (const auto& [key, entry] : entries)
        if (entry.member.removed) counted.insert(key);
    std::vector<BaseRemoved> counts = baseInfo.removed;
    for (const auto& key : counted) {
        auto found = std::ranges::find_if(counts, [&](const BaseRemoved& r) { return r.key == key; });
        if (found != counts.end()) found->times = plusOne(found->times);
        else counts.push_back({key, 1});
    }
    if (counts.size() > removalCountsLimit) {
        // Counts of devices outside the new list are moved to the front, in their old order, and
        // the surplus is cut from there. With two too many and three such devices, the first two
        // go and all counts of listed members stay.
        std::stable_partition(counts.begin(), counts.end(), [&](const BaseRemoved& r) {
            return std::ranges::none_of(list, [&](const Member& m) { return m.key == r.key; });
        });
        counts.erase(counts.begin(), counts.end() - static_cast<std::ptrdiff_t>(removalCountsLimit));
    }
    std::vector<RosterBytes> keys;
    for (const Member& m : list) keys.push_back(m.key);
    std::ranges::sort(keys);
    fresh.baseInfo = Base{nextRoot, std::move(keys), std::move(counts)};
    auto signedBase = signBase(fresh.baseInfo, next);
    if (!signedBase) return Failure::invalid;
    fresh.base = std::move(*signedBase);

    // Clearing drops the tombstones; the counts signed into the base now stand for them.
    fresh.entries.clear();
    for (const Member& m : list) {
        Member restated = m;
        restated.revision = 1;
        if (auto failure = fresh.signEntry(restated, next)) return failure;
    }
    // Cards are signed with each device's identity key and not the roster key, so those of
    // remaining members stay as they are.
    std::erase_if(fresh.cards, [&](const auto& item) { return !fresh.entryIsLive(item.first); });
    fresh.removals.clear();

    *this = std::move(fresh);
    // The caller's authority is replaced together with the roster. The caller has to store it, or
    // it is left with a key that no longer fits the root.
    authority = std::move(next);
    return std::nullopt;
}

void DeviceRoster::retire(const RosterBytes& key) {
    retired.insert(key);
    // Once a root drops out here, vouches() no longer takes offers made under it.
    retired.keepNewest(retiredLimit);
}

void DeviceRoster::pruneRemovalNotes(coding::Date now) {
    std::erase_if(removals, [&](const RemovalNote& note) {
        // A note exactly at the lifetime stays. One dated after `now` gives a negative age and
        // stays too.
        return now.secondsSinceReference - note.at.secondsSinceReference > removalNoteLifetime;
    });
}

std::vector<RosterBytes> DeviceRoster::reapplyRemovals(std::span<const std::uint8_t> by,
                                                       std::optional<Authority>& authority, coding::Date now) {
    pruneRemovalNotes(now);
    std::vector<RosterBytes> removedAgain;
    if (!accepts(authority)) return removedAgain;
    // Works through a copy, because remove() edits `removals` and a key change clears it.
    const std::vector<RemovalNote> notes = removals;
    for (const RemovalNote& note : notes) {
        if (!isMember(note.key) || crypto::same_bytes(note.key, by)) continue;
        // remove() returns a failure, so an empty result means the device is off again. Passing
        // note.at keeps the first removal's date, so repeating a removal does not extend the
        // note's life. A failure skips just that note.
        if (!remove(note.key, by, authority, note.at)) removedAgain.push_back(note.key);
    }
    return removedAgain;
}

std::optional<DeviceRoster::Failure> DeviceRoster::setCard(Card card, const crypto::SecretKey32& identityKey) {
    // The card must carry the public half of the signing key, so a device can state only its own
    // card.
    if (!crypto::same_bytes(card.key, crypto::ed25519_public(identityKey.bytes()))) return Failure::invalid;
    if (!isMember(card.key) || !card.isValid()) return Failure::invalid;
    const auto stored = cards.find(card.key);
    if (stored != cards.end()) {
        // Compared with the date set equal, so a card that differs in its date alone is not signed
        // again. A changed card always gets a later date than the stored one: with 100 stored, 90
        // becomes 101 and 105 stays.
        Card same = card;
        same.updated = stored->second.card.updated;
        if (same == stored->second.card) return std::nullopt;
        if (stored->second.card.updated >= card.updated) card.updated = stored->second.card.updated + 1;
    }
    auto statement = signCard(card, identityKey);
    if (!statement) return Failure::invalid;
    // Copied beforehand, because the card is moved from in the same call that needs its key.
    RosterBytes key = card.key;
    cards.insert_or_assign(std::move(key), CardEntry{std::move(card), std::move(*statement)});
    return std::nullopt;
}

}  // namespace qm::pairing
