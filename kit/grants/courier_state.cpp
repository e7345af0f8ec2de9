// The courier's state, its persisted form, its peers and its read-only views.
#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "kit/grants/grant_courier.h"

namespace qm::grants {

namespace {

// Canonically composed (NFC) code points of a name, so "é" written as one code point equals "e"
// followed by U+0301. If ICU reports a failure, the text is used as decoded, without composing.
std::u32string composed(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    icu::UnicodeString normal = U_SUCCESS(status) ? nfc->normalize(text, status) : text;
    if (U_FAILURE(status)) normal = text;
    std::u32string out;
    for (std::int32_t i = 0; i < normal.length();) {
        UChar32 c = normal.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        // A code point above U+FFFF fills two UTF-16 units, so the step is 1 or 2. Comparing code
        // points also puts U+FF5E before U+1F600, which comparing UTF-16 units would reverse.
        i += U16_LENGTH(c);
    }
    return out;
}

std::string lowerHex(coding::ByteView key) { return GrantBook::hexPairs(key); }

}  // namespace

bool nameLess(std::string_view a, std::string_view b) { return composed(a) < composed(b); }

// An exact, case-sensitive match; a code that is not listed, even an unknown one, counts as not
// lasting.
bool GrantCourier::isLastingRefusal(std::string_view code) {
    static constexpr std::string_view lasting[] = {"tooLarge", "malformed", "unknownVersion", "badSignature",
                                                   "notForThisDevice", "expired", "removed"};
    return std::find(std::begin(lasting), std::end(lasting), code) != std::end(lasting);
}

GrantCourier::GrantCourier(const std::optional<Saved>& saved, coding::Bytes me, std::string myName, coding::Date now,
                           GrantBook::CoreCall core)
    : name(std::move(myName)),
      me_(me),
      book_(saved ? std::optional<std::string>(std::string(saved->book.begin(), saved->book.end())) : std::nullopt,
            std::move(me), now, core) {
    if (!saved) return;
    // Cards whose device or network key is not 32 bytes are dropped. The rest are keyed by network
    // key, so of two cards with the same one the later stays.
    for (const auto& c : saved->cards)
        if (c.deviceKey.size() == 32 && c.networkKey.size() == 32) cards_[c.networkKey] = c;
    declined_.insert(saved->declined.begin(), saved->declined.end());
    if (saved->linked) linked_.insert(saved->linked->begin(), saved->linked->end());
    if (saved->ownerGrants)
        for (const auto& [hex, id] : *saved->ownerGrants)
            if (auto key = GrantBook::fromHex(hex)) ownerGrants_[*key] = id;
}

// The inverse of the constructor. The linked list is written even when empty, while ownerGrants is
// left out when there are none; held_, owed_ and refusals_ are not part of the saved form.
GrantCourier::Saved GrantCourier::saved() const {
    Saved s;
    s.book.assign(book_.state().begin(), book_.state().end());
    for (const auto& [key, card] : cards_) s.cards.push_back(card);
    s.declined.assign(declined_.begin(), declined_.end());
    s.linked = std::vector<coding::Bytes>(linked_.begin(), linked_.end());
    if (!ownerGrants_.empty()) {
        s.ownerGrants.emplace();
        for (const auto& [key, id] : ownerGrants_) (*s.ownerGrants)[lowerHex(key)] = id;
    }
    return s;
}

// A linear search, because cards_ is keyed by network key and not by device key. The pointer leads
// into cards_, so it must not be kept across a change that may erase the card.
const Card* GrantCourier::card(coding::ByteView forDevice) const {
    for (const auto& [key, c] : cards_)
        if (std::equal(c.deviceKey.begin(), c.deviceKey.end(), forDevice.begin(), forDevice.end())) return &c;
    return nullptr;
}

// The wanted owners are this device and the device of each linked peer whose card is here; a
// linked peer without a card adds nothing yet. Comparing as sets ignores order and duplicates, and
// an unchanged set costs no call to the core.
void GrantCourier::reconcileOwners(coding::Date now) {
    std::set<coding::Bytes> wanted{me_};
    for (const auto& [key, c] : cards_)
        if (linked_.count(key)) wanted.insert(c.deviceKey);
    auto current = book_.owners();
    if (std::set<coding::Bytes>(current.begin(), current.end()) == wanted) return;
    book_.setOwners(std::vector<coding::Bytes>(wanted.begin(), wanted.end()), now);
}

// Links to keys that are not peers are ignored. A peer whose link was added or taken away loses
// its card and its held receipts: going from linked {A, B} to {B, C} drops those of A and C and
// keeps B's. What is owed is dropped only for a key that is no longer a peer. reconcileOwners
// comes last because it reads the new linked_ and cards_, so C's device can count as an owner only
// once a card for C is here again.
void GrantCourier::setPeers(const std::set<coding::Bytes>& peers, const std::set<coding::Bytes>& linked,
                            coding::Date now) {
    std::set<coding::Bytes> newLinked;
    for (const auto& k : linked)
        if (peers.count(k)) newLinked.insert(k);
    std::set<coding::Bytes> changed;
    std::set_symmetric_difference(linked_.begin(), linked_.end(), newLinked.begin(), newLinked.end(),
                                  std::inserter(changed, changed.end()));
    linked_ = std::move(newLinked);
    std::erase_if(cards_, [&](const auto& e) { return !peers.count(e.first) || changed.count(e.first); });
    std::erase_if(held_, [&](const auto& e) { return !peers.count(e.first) || changed.count(e.first); });
    std::erase_if(owed_, [&](const auto& e) { return !peers.count(e.first); });
    reconcileOwners(now);
}

// Refusals are keyed by the receipt of a parcel's text; those whose parcel has left the book are
// forgotten.
void GrantCourier::pruneRefusals() {
    std::set<std::string> inBook;
    for (const auto& p : book_.parcels()) inBook.insert(receipt(p.text));
    std::erase_if(refusals_, [&](const auto& e) { return !inBook.count(e.first); });
}

void GrantCourier::refresh(coding::Date now) {
    // A fresh book from the stored state: the lists come only from this "open", so a refused one
    // leaves them empty until the next operation that succeeds.
    book_ = GrantBook(book_.state(), me_, now, book_.core());
    pruneRefusals();
}

// Reads the book's own list, not access(), which already hides entries whose grants are all
// declined and would make their ids look gone.
void GrantCourier::pruneDeclined() {
    std::set<std::string> listed;
    for (const auto& a : book_.access()) listed.insert(a.grants.begin(), a.grants.end());
    std::erase_if(declined_, [&](const std::string& id) { return !listed.count(id); });
}

// The network key is part of the test, and ownerComputers() relies on that when it dereferences
// the key.
bool GrantCourier::isOwnerComputer(const Access& a) const {
    return a.role == Role::owner && a.permissions == wire::DevicePermissions::networkOnly() &&
           a.subject.networkKey.has_value();
}

// An entry stays while at least one of its grants is not declined: with grants g1 and g2,
// declining g1 keeps it and declining both hides it. An entry that lists no grants is hidden too.
std::vector<Access> GrantCourier::access() const {
    std::vector<Access> out;
    for (const auto& a : book_.access())
        if (std::any_of(a.grants.begin(), a.grants.end(), [&](const std::string& id) { return !declined_.count(id); }))
            out.push_back(a);
    return out;
}

std::vector<Access> GrantCourier::deviceAccess() const {
    auto all = access();
    std::erase_if(all, [&](const Access& a) { return isOwnerComputer(a); });
    return all;
}

std::vector<mesh::MeshPeer> GrantCourier::ownerComputers() const {
    std::vector<mesh::MeshPeer> out;
    for (const auto& a : access())
        if (isOwnerComputer(a)) {
            mesh::MeshPeer p;
            p.name = a.subject.name;
            p.publicKey = *a.subject.networkKey;
            p.isLighthouse = false;
            out.push_back(std::move(p));
        }
    return out;
}

// Empty while in touch, and also when the book knows no owner besides this device. Otherwise it
// holds the devices whose non-owner access was issued by another device; access this device issued
// itself is left alone.
std::set<coding::Bytes> GrantCourier::suspended() const {
    std::set<coding::Bytes> out;
    if (inTouch_) return out;
    const auto& owners = book_.effectiveOwners();
    if (std::none_of(owners.begin(), owners.end(), [&](const coding::Bytes& k) { return k != me_; })) return out;
    for (const auto& a : access())
        if (a.role != Role::owner && a.issuer != me_) out.insert(a.subject.deviceKey);
    return out;
}

bool GrantCourier::isVouchedFor(const Card& c) const {
    if (linked_.count(c.networkKey)) return true;
    const auto& owners = book_.effectiveOwners();
    return std::find(owners.begin(), owners.end(), c.deviceKey) != owners.end();
}

// Names that compose to the same text are ordered by device key, so the result does not depend on
// the order of the cards.
std::vector<Card> GrantCourier::sortedByName(std::vector<Card> cards) const {
    std::stable_sort(cards.begin(), cards.end(), [](const Card& a, const Card& b) {
        if (nameLess(a.name, b.name)) return true;
        if (nameLess(b.name, a.name)) return false;
        return lowerHex(a.deviceKey) < lowerHex(b.deviceKey);
    });
    return cards;
}

// A network mismatch excludes a card only when both the card and the book name a network; if
// either names none, the card passes this test.
std::vector<Card> GrantCourier::inviteTargets() const {
    const auto network = book_.network();
    std::vector<Card> out;
    for (const auto& [key, c] : cards_)
        if (c.acceptsMe && (!c.network || !network || *c.network == *network) && isVouchedFor(c)) out.push_back(c);
    return sortedByName(std::move(out));
}

bool GrantCourier::holds(std::string_view text, coding::ByteView device) const {
    const Card* c = card(device);
    if (!c) return false;
    auto it = held_.find(c->networkKey);
    return it != held_.end() && it->second.count(receipt(text));
}

std::optional<std::string> GrantCourier::refusal(std::string_view text, coding::ByteView device) const {
    auto it = refusals_.find(receipt(text));
    if (it == refusals_.end()) return std::nullopt;
    auto by = it->second.find(coding::Bytes(device.begin(), device.end()));
    if (by == it->second.end()) return std::nullopt;
    return by->second;
}

// Merges the grant parcels into one entry per subject device. A parcel without a readable subject,
// network key or targets is left out. The first parcel gives the name, the last one the network
// key.
std::vector<GrantCourier::Guest> GrantCourier::guests(coding::ByteView myNetworkKey) const {
    std::vector<Guest> out;
    std::set<coding::Bytes> lasting;
    for (const auto& p : book_.parcels()) {
        if (p.kind != Parcel::Kind::grant || !p.subject || !p.networkKey || !p.targets) continue;
        bool helperOnly = false;
        // No value means the grant reaches every device; an empty list means that none of the
        // named devices could be resolved.
        std::optional<std::vector<coding::Bytes>> reach;
        if (p.targets->kind == Targets::Kind::devices) {
            const auto& list = p.targets->devices;
            helperOnly = std::find(list.begin(), list.end(), me_) == list.end();
            reach.emplace();
            for (const auto& k : list) {
                // Targets are device keys but reach holds network keys. This device's own comes
                // from the caller, another's from its card, and a target without a card is left
                // out.
                if (k == me_) reach->emplace_back(myNetworkKey.begin(), myNetworkKey.end());
                else if (const Card* c = card(k)) reach->push_back(c->networkKey);
            }
        }
        // Remembered apart because the merge below keeps only the latest date: grants ending at
        // 100, never and 300 merge to 300, and the loop after the merge then clears it, since one
        // of them does not end.
        if (!p.expires) lasting.insert(*p.subject);
        auto g = std::find_if(out.begin(), out.end(), [&](const Guest& x) { return x.deviceKey == *p.subject; });
        if (g == out.end()) {
            out.push_back(Guest{p.name.value_or("Guest"), *p.subject, *p.networkKey, reach, p.expires, helperOnly});
            continue;
        }
        g->networkKey = *p.networkKey;
        // Two limited reaches are joined without duplicates; if either is unlimited, the merged
        // one is too.
        if (g->reach && reach) {
            for (const auto& k : *reach)
                if (std::find(g->reach->begin(), g->reach->end(), k) == g->reach->end()) g->reach->push_back(k);
        } else {
            g->reach.reset();
        }
        if (g->expires && p.expires) g->expires = std::max(*g->expires, *p.expires);
        else if (p.expires) g->expires = p.expires;
        // Stays true only if each of the guest's grants leaves this device out of its targets.
        g->helperOnly = g->helperOnly && helperOnly;
    }
    for (auto& g : out)
        if (lasting.count(g.deviceKey)) g.expires.reset();
    std::sort(out.begin(), out.end(), [](const Guest& a, const Guest& b) { return a.deviceKey < b.deviceKey; });
    return out;
}

}  // namespace qm::grants
