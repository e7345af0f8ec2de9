/*
 * Keeps the grant and removal texts a device holds, decides which are valid at a given time, and
 * sums the valid grants up per device. The stored texts live in state_; settle derives valid_,
 * in_force_ and owners_ from it and has to run after a change to the network, owners, grants or
 * removals. Texts from outside enter through offer, which tries accept first and keeps records
 * meant for other devices in carried. issue and remove sign new records, pass them through accept
 * and leave them in the outbox.
 */
#include "core/grants/book.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/json/writer.h"

namespace quillmere_net::grant_book {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// std::unique removes only equal neighbours, so the sort has to come first. The fixed order also
// lets set_owners compare two lists directly.
std::vector<Key> sorted_unique(std::vector<Key> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// The prefix only chooses which check accept runs; the text still has to pass that check.
bool removal_text(const std::string& text) { return text.size() >= 5 && text.compare(0, 5, "qmr1.") == 0; }

constexpr std::size_t max_carried = 256;

}  // namespace

// Settles before handing the book out, because stored records may have expired since they were
// saved and the derived members are not part of the state.
Book Book::open(BookState state, const Key& me, std::uint64_t now, grants::TokenCache& cache) {
    Book b(std::move(state), me, cache);
    b.settle(now);
    return b;
}

// Takes owners and removals as arguments rather than from the members, because settle checks
// against lists it is still building. The calls here come after a test that a network is set.
grants::Checker Book::checker(const std::vector<Key>& owners, const grants::Removals& removals,
                              std::uint64_t now) const {
    return grants::Checker{owners, removals, state_.network.value_or(Id{}), me_, now, cache_};
}

bool Book::is_owner(const Key& k) const { return std::find(owners_.begin(), owners_.end(), k) != owners_.end(); }

// Extends the base owners with the subjects of valid owner grants until a pass finds nobody new.
// One pass is not enough, since a grant may pass only with an owner found in the pass before: if A
// makes B an owner and B makes C one, the first pass adds B and the second C. Base owners stay in
// the result whatever the removals say.
std::vector<Key> Book::owners_from(const std::vector<Key>& base, const grants::Removals& removals,
                                   std::uint64_t now) const {
    std::vector<Key> owners = base;
    while (true) {
        std::vector<Key> contributed;
        auto check = checker(owners, removals, now);
        for (const auto& text : state_.grants) {
            auto g = check.grant(text);
            if (!g.ok() || g.value->role != grants::Role::owner) continue;
            const Key& k = g.value->subject.device_key;
            if (std::find(owners.begin(), owners.end(), k) != owners.end()) continue;
            if (std::find(contributed.begin(), contributed.end(), k) != contributed.end()) continue;
            // Gathered apart because check was built from owners; the list grows only after the
            // pass is over.
            contributed.push_back(k);
        }
        // The loop ends because every further pass must add a key not yet listed, and the stored
        // grants name a limited number of them.
        if (contributed.empty()) break;
        owners.insert(owners.end(), contributed.begin(), contributed.end());
    }
    return sorted_unique(std::move(owners));
}

// Rebuilds everything derived from state_ and prunes the stored lists along the way. Removals are
// settled first, since they affect who is an owner, and the owners in turn decide which grants are
// valid.
void Book::settle(std::uint64_t now) {
    // Without a network nothing can be checked, so no grant is valid and only the base owners
    // count. Grants, removals and the outbox stay stored for a later settle.
    if (!state_.network) {
        valid_.clear();
        in_force_ = {};
        state_.carried.clear();
        owners_ = state_.owners;
        std::sort(owners_.begin(), owners_.end());
        return;
    }
    struct Candidate {
        std::uint64_t issued;
        const std::string* text;
    };
    // The entries point into state_.removals, so that list must not change until the loop over the
    // candidates is done.
    std::vector<Candidate> candidates;
    for (const auto& text : state_.removals) {
        auto r = grants::read(text, cache_);
        if (r.ok() && std::holds_alternative<Removal>(*r.value))
            candidates.push_back({std::get<Removal>(*r.value).issued, &text});
    }
    // Removals are judged from oldest to newest, with ties broken by text, so the outcome does not
    // depend on the order in which they arrived.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.issued != b.issued) return a.issued < b.issued;
        return *a.text < *b.text;
    });
    grants::Removals in_force;
    std::set<std::string> valid_removals;
    const grants::Removals none;
    for (const auto& c : candidates) {
        // The owners are worked out anew for each removal under the removals accepted so far. An
        // issuer whose owner grant an earlier removal cancelled is therefore no longer counted
        // when a later one is judged.
        auto owners = owners_from(state_.owners, in_force, now);
        auto r = checker(owners, none, now).removal(*c.text);
        if (r.ok()) {
            in_force.apply(*r.value);
            valid_removals.insert(*c.text);
        }
    }
    std::erase_if(state_.removals, [&](const std::string& t) { return !valid_removals.count(t); });

    auto owners = owners_from(state_.owners, in_force, now);
    auto check = checker(owners, in_force, now);
    std::vector<Grant> valid;
    std::vector<std::string> kept;
    // Grants that fail the check now, for instance because they were removed, leave the stored
    // state for good and not just the derived list.
    for (const auto& text : state_.grants) {
        auto g = check.grant(text);
        if (g.ok()) {
            valid.push_back(*g.value);
            kept.push_back(text);
        }
    }
    state_.grants = std::move(kept);

    // The outbox may hold grants for other devices, which check.grant would refuse, so only
    // readability, expiry and cancellation are tested. A record ending at 100 is dropped once now
    // is 100; a removal without an end stays until it is delivered.
    std::erase_if(state_.outbox, [&](const std::string& text) {
        auto r = grants::read(text, cache_);
        if (!r.ok()) return true;
        if (const auto* rem = std::get_if<Removal>(&*r.value)) return rem->until && *rem->until <= now;
        const auto& g = std::get<Grant>(*r.value);
        return (g.expires && *g.expires <= now) || in_force.cancel(g);
    });
    // Runs after the outbox is pruned, so a carried text is dropped as a duplicate only if the
    // outbox still holds it.
    std::erase_if(state_.carried, [&](const std::string& text) {
        return contains(state_.outbox, text) || !check.grant_for_others(text).ok();
    });

    // The moves come last because the tests above still use in_force, and check was built from it
    // and from owners.
    valid_ = std::move(valid);
    in_force_ = std::move(in_force);
    owners_ = std::move(owners);
}

void Book::set_owners(std::vector<Key> owners, std::uint64_t now) {
    owners = sorted_unique(std::move(owners));
    if (owners == state_.owners) return;
    state_.owners = std::move(owners);
    settle(now);
}

// Only a device without a network joins; for one that has a network the result tells whether it is
// the same one. Changing to another takes switch_network.
bool Book::join_network(const Id& network, std::uint64_t now) {
    if (state_.network) return *state_.network == network;
    state_.network = network;
    settle(now);
    return true;
}

// Makes this device the sole base owner of a new random network; does nothing if a network is
// already set.
void Book::found_network(std::uint64_t now) {
    if (state_.network) return;
    state_.network = Grant::random_id();
    state_.owners = {me_};
    settle(now);
}

// The base owners are kept, while all stored records are cleared because they belong to the
// network being left.
void Book::switch_network(const Id& network, std::uint64_t now) {
    if (state_.network == network) return;
    state_.network = network;
    state_.grants.clear();
    state_.removals.clear();
    state_.outbox.clear();
    state_.carried.clear();
    settle(now);
}

// Every refusal is returned before state_ is touched, so a refused text leaves the book unchanged;
// issue relies on this.
Outcome<Offered> Book::accept(const std::string& text, std::uint64_t now) {
    if (contains(state_.grants, text) || contains(state_.removals, text))
        return Outcome<Offered>::of(Offered{OfferedKind::known, std::nullopt});
    if (!state_.network) return Outcome<Offered>::refused(Refusal::otherNetwork);
    auto check = checker(owners_, in_force_, now);
    if (removal_text(text)) {
        auto r = check.removal(text);
        if (!r.ok()) return Outcome<Offered>::refused(r.refusal);
        state_.removals.push_back(text);
        settle(now);
        return Outcome<Offered>::of(Offered{OfferedKind::removal, grants::Record(*r.value)});
    }
    auto g = check.grant(text);
    if (!g.ok()) return Outcome<Offered>::refused(g.refusal);
    // Added before settle, which then recomputes the owners too: an owner grant can make other
    // stored records count.
    state_.grants.push_back(text);
    settle(now);
    return Outcome<Offered>::of(Offered{OfferedKind::grant, grants::Record(*g.value)});
}

// Takes a text from outside, whether it concerns this device or is only passing through.
Outcome<Offered> Book::offer(const std::string& text, std::uint64_t now) {
    if ((contains(state_.carried, text) || contains(state_.outbox, text)) && !contains(state_.grants, text) &&
        !contains(state_.removals, text))
        return Outcome<Offered>::of(Offered{OfferedKind::known, std::nullopt});
    if (!state_.network) {
        auto r = grants::read(text, cache_);
        if (r.ok()) {
            const Key& issuer = std::visit([](const auto& rec) -> const Key& { return rec.issuer; }, *r.value);
            const Id& network = std::visit([](const auto& rec) -> const Id& { return rec.network; }, *r.value);
            // A device without a network takes the one named by a record from a base owner. settle
            // has to follow at once, so that accept checks against owners worked out for that
            // network.
            if (std::find(state_.owners.begin(), state_.owners.end(), issuer) != state_.owners.end()) {
                state_.network = network;
                settle(now);
            }
        }
    }
    auto taken = accept(text, now);
    // Only the refusal notForThisDevice leads on to carrying the record; any other result is
    // final.
    if (taken.ok() || taken.refusal != Refusal::notForThisDevice) return taken;
    if (!state_.network) return Outcome<Offered>::refused(Refusal::otherNetwork);
    auto g = checker(owners_, in_force_, now).grant_for_others(text);
    if (!g.ok()) return Outcome<Offered>::refused(g.refusal);
    state_.carried.push_back(text);
    // When the list is over its limit the oldest entries go first: with 257 texts, the one at the
    // front is erased.
    if (state_.carried.size() > max_carried)
        state_.carried.erase(state_.carried.begin(),
                             state_.carried.begin() + static_cast<std::ptrdiff_t>(state_.carried.size() - max_carried));
    return Outcome<Offered>::of(Offered{OfferedKind::carried, grants::Record(*g.value)});
}

// The signer, the issuer and this device must be the same key, and that key must be an owner as of
// the last settle.
Outcome<std::string> Book::issue(const Grant& grant, const grants::Signer& signer, std::uint64_t now) {
    if (signer.public_key != me_ || grant.issuer != me_ || !is_owner(me_))
        return Outcome<std::string>::refused(Refusal::notAnOwner);
    if (!state_.network || *state_.network != grant.network) return Outcome<std::string>::refused(Refusal::otherNetwork);
    auto text = grants::sign(grant, signer);
    if (!text.ok()) return text;
    // Queued before accept, so the settle inside it already sees the text in the outbox.
    state_.outbox.push_back(*text.value);
    auto taken = accept(*text.value, now);
    // A grant for another device is a success here: it is not stored among the grants but waits in
    // the outbox.
    if (taken.ok() || taken.refusal == Refusal::notForThisDevice) return text;
    // Takes off exactly the text just queued, because a refusing accept has not run settle and so
    // has not altered the outbox.
    state_.outbox.pop_back();
    return Outcome<std::string>::refused(taken.refusal);
}

// Unlike issue, this needs accept to succeed. The settle that follows also drops outbox grants the
// new removal cancels, and the removal is queued only afterwards.
Outcome<std::string> Book::remove(const Removal& removal, const grants::Signer& signer, std::uint64_t now) {
    if (signer.public_key != me_ || removal.issuer != me_ || !is_owner(me_))
        return Outcome<std::string>::refused(Refusal::notAnOwner);
    if (!state_.network || *state_.network != removal.network) return Outcome<std::string>::refused(Refusal::otherNetwork);
    auto text = grants::sign(removal, signer);
    if (!text.ok()) return text;
    auto taken = accept(*text.value, now);
    if (!taken.ok()) return Outcome<std::string>::refused(taken.refusal);
    state_.outbox.push_back(*text.value);
    return text;
}

// Clears the text from the outbox only; a copy among the grants or removals stays in force.
void Book::delivered(const std::string& text) { std::erase(state_.outbox, text); }

// Merges the valid grants of each device into one entry. It takes no time argument, so it reflects
// the moment of the last settle.
std::vector<Access> Book::access() const {
    std::map<Key, std::vector<const Grant*>> groups;
    for (const auto& g : valid_) groups[g.subject.device_key].push_back(&g);
    std::vector<Access> out;
    for (auto& [device, list] : groups) {
        // Oldest first, with the id breaking ties, so the last entry supplies the name and issuer
        // and a later network key replaces an earlier one.
        std::stable_sort(list.begin(), list.end(), [](const Grant* a, const Grant* b) {
            if (a->issued != b->issued) return a->issued < b->issued;
            return a->id < b->id;
        });
        const Grant& newest = *list.back();
        Access a;
        a.subject.name = newest.subject.name;
        a.subject.device_key = newest.subject.device_key;
        a.issuer = newest.issuer;
        bool endless = false;
        bool any_network = false;
        bool unlimited = false;
        std::set<std::string> ports;
        for (const Grant* g : list) {
            const auto& p = g->permissions;
            a.permissions.screen |= p.screen;
            a.permissions.audio |= p.audio;
            a.permissions.control |= p.control;
            a.permissions.clipboard |= p.clipboard;
            a.permissions.files |= p.files;
            a.permissions.private_network |= p.private_network;
            a.permissions.console |= p.console;
            // Ports count only in grants that allow the private network. There an empty list means
            // no limit, so one grant with two rules and another with none give an unlimited
            // result.
            if (p.private_network) {
                any_network = true;
                if (g->subject.network_key) a.subject.network_key = g->subject.network_key;
                if (g->ports.empty()) unlimited = true;
                ports.insert(g->ports.begin(), g->ports.end());
            }
            if (!g->expires) {
                endless = true;
            } else if (!a.expires || *g->expires > *a.expires) {
                a.expires = g->expires;
            }
            if (g->role == grants::Role::owner) a.role = grants::Role::owner;
            a.grants.push_back(g->id);
        }
        // One grant without an end makes the whole entry endless; otherwise the latest end stands,
        // so ends of 100 and 200 give 200.
        if (endless) a.expires.reset();
        // Ports stay empty both for unlimited access and for no network access;
        // permissions.private_network tells the two apart.
        if (any_network && !unlimited) a.ports.assign(ports.begin(), ports.end());
        out.push_back(std::move(a));
    }
    return out;
}

// Gives nothing for a text that does not read. It does not check validity, so a parcel may
// describe a record that is not in force.
std::optional<Parcel> describe(const std::string& text, grants::TokenCache* cache) {
    auto r = grants::read(text, cache);
    if (!r.ok()) return std::nullopt;
    Parcel p;
    p.text = text;
    if (const auto* g = std::get_if<Grant>(&*r.value)) {
        p.id = g->id;
        p.subject = g->subject.device_key;
        p.targets = g->targets;
        p.expires = g->expires;
        p.name = g->subject.name;
        if (g->permissions.private_network) p.network_key = g->subject.network_key;
        p.role = g->role;
        p.issuer = g->issuer;
    } else {
        const auto& rem = std::get<Removal>(*r.value);
        p.removal = true;
        // For a removal, id and subject name what is being taken away, not the removal itself.
        p.id = rem.grant;
        p.subject = rem.subject;
        p.expires = rem.until;
        p.issuer = rem.issuer;
    }
    return p;
}

// A text held in several lists appears once, at its place in the first of them, with the outbox
// leading.
std::vector<Parcel> Book::parcels() const {
    std::vector<Parcel> out;
    std::set<std::string> seen;
    for (const auto* list : {&state_.outbox, &state_.carried, &state_.grants, &state_.removals}) {
        for (const auto& text : *list) {
            if (!seen.insert(text).second) continue;
            if (auto p = describe(text, cache_)) out.push_back(std::move(*p));
        }
    }
    return out;
}

// Writes only the stored state; the derived members are left out because settle rebuilds them. A
// missing network becomes null, and empty lists are still written.
std::string state_json(const BookState& s) {
    json::Writer w;
    w.begin_object().key("network");
    if (s.network) {
        w.string(s.network->text());
    } else {
        w.null();
    }
    w.key("owners").begin_array();
    for (const auto& k : s.owners) w.string(k.text());
    w.end_array();
    auto list = [&](std::string_view name, const std::vector<std::string>& texts) {
        w.key(name).begin_array();
        for (const auto& t : texts) w.string(t);
        w.end_array();
    };
    list("grants", s.grants);
    list("removals", s.removals);
    list("outbox", s.outbox);
    list("carried", s.carried);
    w.end_object();
    return w.take();
}

// A missing "expires" means access without an end. The subject and permissions go in through raw,
// as JSON that is already encoded.
std::string access_json(const Access& a) {
    json::Writer w;
    w.begin_object()
        .key("subject").raw(grants::subject_json(a.subject))
        .key("permissions").raw(grants::permissions_json(a.permissions))
        .key("ports").begin_array();
    for (const auto& p : a.ports) w.string(p);
    w.end_array();
    if (a.expires) w.key("expires").number(*a.expires);
    w.key("role").string(grants::role_text(a.role)).key("grants").begin_array();
    for (const auto& id : a.grants) w.string(id.text());
    w.end_array().key("issuer").string(a.issuer.text()).end_object();
    return w.take();
}

// Values the record lacks are left out rather than written as null, so the keys present vary
// between grants and removals.
std::string parcel_json(const Parcel& p) {
    json::Writer w;
    w.begin_object().key("text").string(p.text).key("kind").string(p.removal ? "removal" : "grant");
    if (p.id) w.key("id").string(p.id->text());
    if (p.subject) w.key("subject").string(p.subject->text());
    if (p.targets) w.key("targets").raw(grants::targets_json(*p.targets));
    if (p.expires) w.key("expires").number(*p.expires);
    if (p.name) w.key("name").string(*p.name);
    if (p.network_key) w.key("networkKey").string(p.network_key->text());
    if (p.role) w.key("role").string(grants::role_text(*p.role));
    w.key("issuer").string(p.issuer.text()).end_object();
    return w.take();
}

}  // namespace quillmere_net::grant_book
