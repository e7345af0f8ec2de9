// Issuing, taking, withdrawing and declining grants, founding the network, keeping linked Macs
// owners, and the granted Macs a device may reach.
#include <algorithm>

#include "kit/grants/grant_courier.h"

namespace qm::grants {

namespace {

// The pointer leads into the book's own parcel list, so use it before any call that may change the
// book. Removals and parcels without an identifier never match.
const Parcel* grantWithId(const GrantBook& book, std::string_view id) {
    for (const auto& p : book.parcels())
        if (p.kind == Parcel::Kind::grant && p.id && *p.id == id) return &p;
    return nullptr;
}

}  // namespace

Expected<GrantCourier::Invited, Refusal> GrantCourier::invite(const Invitation& invitation, coding::ByteView signer,
                                                              coding::Date now) {
    // The first invitation founds the network if there is none. The answer is dropped here, so
    // what the caller sees is the result of issue below.
    if (!book_.network()) (void)book_.call("found", {}, std::nullopt, now);
    reconcileOwners(now);
    auto text = book_.issue(invitation, signer, now);
    if (!text) return unexpected(text.error());
    Invited out{*text, {}};
    // issue returns only the token text, so the identifier is looked up in the book's parcel with
    // the same text.
    for (const auto& p : book_.parcels())
        if (p.text == *text) {
            out.id = p.id.value_or("");
            break;
        }
    // A grant without an identifier could never be withdrawn or found again.
    if (out.id.empty()) return unexpected(Refusal{"malformed", "malformed"});
    return out;
}

// Reads the token without the book first, so that only a grant made out to the presenting device
// reaches offer. Any Offered value counts as success, including known.
bool GrantCourier::present(std::string_view text, coding::ByteView by, coding::Date now) {
    auto parcel = GrantBook::read(text);
    if (!parcel || parcel->kind != Parcel::Kind::grant || !parcel->subject) return false;
    if (!std::equal(parcel->subject->begin(), parcel->subject->end(), by.begin(), by.end())) return false;
    return book_.offer(text, now).has_value();
}

Expected<std::vector<std::string>, Refusal> GrantCourier::cancelGrants(const std::vector<std::string>& grants,
                                                                       coding::ByteView signer, coding::Date now) {
    std::vector<std::string> texts;
    for (const auto& id : grants) {
        const Parcel* p = grantWithId(book_, id);
        // Identifiers the book does not hold are skipped, so the result can be shorter than the
        // list passed in.
        if (!p) continue;
        // Copied out before removeGrant, since p points into parcels that the call may replace.
        // The removal gets the grant's own end date, or none if the grant never ends.
        const auto until = p->expires;
        auto removal = book_.removeGrant(id, until, signer, now);
        if (!removal) return unexpected(removal.error());
        texts.push_back(std::move(*removal));
    }
    return texts;
}

// One removal covers all the device's grants, so it must last as long as the longest of them.
// Grants ending at 100 and 300 give 300; one more without an end date gives a removal without one.
Expected<std::optional<std::string>, Refusal> GrantCourier::cancelDevice(coding::ByteView device,
                                                                         coding::ByteView signer, coding::Date now) {
    bool any = false;
    bool allExpire = true;
    std::optional<coding::Date> latest;
    for (const auto& p : book_.parcels()) {
        if (p.kind != Parcel::Kind::grant || !p.subject ||
            !std::equal(p.subject->begin(), p.subject->end(), device.begin(), device.end()))
            continue;
        any = true;
        if (!p.expires) allExpire = false;
        else if (!latest || *p.expires > *latest) latest = p.expires;
    }
    // An empty optional means there was nothing to withdraw, which callers can tell from a
    // refusal.
    if (!any) return std::optional<std::string>{};
    auto removal = book_.removeDevice(device, allExpire ? latest : std::nullopt, signer, now);
    if (!removal) return unexpected(removal.error());
    return std::optional<std::string>(std::move(*removal));
}

// Only remembers the identifiers; the book and its grants stay as they are.
void GrantCourier::decline(const std::vector<std::string>& grants) { declined_.insert(grants.begin(), grants.end()); }

// Founds only when at least one linked Mac has a card, none of those cards names a network, and
// each has an entry in held_. A single linked card that fails this stops it, so that this Mac does
// not start a second network beside an existing one.
bool GrantCourier::foundIfNoneExists(coding::Date now) {
    if (book_.network()) return false;
    bool anyLinked = false;
    for (const auto& [key, c] : cards_) {
        if (!linked_.count(key)) continue;
        anyLinked = true;
        if (c.network || !held_.count(key)) return false;
    }
    if (!anyLinked) return false;
    (void)book_.call("found", {}, std::nullopt, now);
    reconcileOwners(now);
    return true;
}

// Works in two passes: the first drops or withdraws owner grants that no longer fit, the second
// issues the missing ones. The result counts removals and new grants together, so a linked Mac
// whose network key changed adds 2: its old grant is withdrawn, its entry erased, and the second
// pass invites it again.
Expected<int, Refusal> GrantCourier::keepLinkedMacsOwners(coding::ByteView signer, coding::Date now) {
    auto network = book_.network();
    if (!network) return 0;
    std::vector<const Card*> linkedCards;
    // A linked Mac that has named no network yet still counts; one on a different network does
    // not, and so loses its owner grant below.
    for (const auto& [key, c] : cards_)
        if (linked_.count(key) && (!c.network || *c.network == *network)) linkedCards.push_back(&c);
    auto linkedCard = [&](const coding::Bytes& device) -> const Card* {
        for (const Card* c : linkedCards)
            if (c->deviceKey == device) return c;
        return nullptr;
    };

    int count = 0;
    for (auto it = ownerGrants_.begin(); it != ownerGrants_.end();) {
        const Parcel* grant = grantWithId(book_, it->second);
        // The book no longer holds this grant, so only the entry goes, with nothing to withdraw or
        // count.
        if (!grant) {
            it = ownerGrants_.erase(it);
            continue;
        }
        const Card* c = linkedCard(it->first);
        // A grant that carries no network key also differs from the card's and is replaced.
        if (!c || grant->networkKey != std::optional<coding::Bytes>(c->networkKey)) {
            auto removed = cancelGrants({it->second}, signer, now);
            if (!removed) return unexpected(removed.error());
            count += static_cast<int>(removed->size());
            // Erased only after the removal succeeded; a refusal returns earlier and leaves the
            // entry for a later call.
            it = ownerGrants_.erase(it);
            continue;
        }
        ++it;
    }
    for (const Card* c : linkedCards) {
        if (ownerGrants_.count(c->deviceKey)) continue;
        Invitation inv;
        inv.subject = Subject{c->name, c->deviceKey, c->networkKey};
        inv.targets = Targets::all();
        inv.permissions = wire::DevicePermissions::networkOnly();
        inv.role = Role::owner;
        const coding::Bytes device = c->deviceKey;  // the card map may change under the call
        auto invited = invite(inv, signer, now);
        if (!invited) return unexpected(invited.error());
        // Recorded only once issued, so a device whose invitation was refused is tried again on
        // the next call.
        ownerGrants_[device] = invited->id;
        ++count;
    }
    return count;
}

// Gives nothing when none of the device's grants reaches this Mac. A grant whose targets the core
// did not name is passed over.
std::optional<GrantedMac> GrantCourier::grantedMac(const Card& c, const std::vector<const Parcel*>& grants) const {
    std::vector<const Parcel*> matching;
    for (const Parcel* p : grants) {
        if (!p->targets) continue;
        if (p->targets->kind == Targets::Kind::all ||
            std::find(p->targets->devices.begin(), p->targets->devices.end(), c.deviceKey) != p->targets->devices.end())
            matching.push_back(p);
    }
    if (matching.empty()) return std::nullopt;
    bool ready = false;
    // held_ is keyed by network key and stores receipts, not texts, hence the step through the
    // card and the hashing. One matching grant known to be there is enough for ready.
    if (const Card* holder = card(c.deviceKey)) {
        if (auto held = held_.find(holder->networkKey); held != held_.end())
            for (const Parcel* p : matching)
                if (held->second.count(receipt(p->text))) ready = true;
    }
    GrantedMac mac{c.name, c.deviceKey, c.addresses, c.meshCandidates, ready, std::vector<std::string>{}};
    for (const Parcel* p : matching) {
        // isValid refuses a longer list, so further grants are left out.
        if (mac.grants->size() == GrantedMac::maxGrants) break;
        mac.grants->push_back(p->text);
    }
    return mac;
}

// Macs named in the reach need only a card; otherwise just the vouched-for cards are taken, as
// other cards are only their writers' claims. The parcel pointers hold because nothing here
// changes the book.
std::vector<GrantedMac> GrantCourier::grantedMacs(coding::ByteView device, const channel::InviteReach& reach) const {
    std::vector<const Parcel*> grants;
    for (const auto& p : book_.parcels())
        if (p.kind == Parcel::Kind::grant && p.subject &&
            std::equal(p.subject->begin(), p.subject->end(), device.begin(), device.end()))
            grants.push_back(&p);
    std::vector<Card> candidates;
    if (reach.kind == channel::InviteReach::Kind::devices) {
        for (const auto& k : reach.devices)
            if (const Card* c = card(k)) candidates.push_back(*c);
    } else {
        for (const auto& [key, c] : cards_)
            if (isVouchedFor(c)) candidates.push_back(c);
    }
    std::vector<GrantedMac> out;
    for (const auto& c : sortedByName(std::move(candidates)))
        if (auto mac = grantedMac(c, grants)) out.push_back(std::move(*mac));
    return out;
}

}  // namespace qm::grants
