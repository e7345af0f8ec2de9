// One side of a letter conversation: building a letter, taking one in, answering and settling.
#include <algorithm>

#include "kit/grants/grant_courier.h"

namespace qm::grants {

namespace {

// The encoded size of a text as it counts against the letter budget. When encoding fails it is
// reckoned at six bytes per input byte plus two, so a 10-byte text counts as 62.
std::size_t encodedTextSize(const std::string& text) {
    auto e = coding::encode(text);
    return e ? e->size() : text.size() * 6 + 2;
}

}  // namespace

// Walks the book's parcels in order and keeps those the peer lacks. Without a held_ entry nothing
// is sent, because what the peer has is unknown until intake() stores its list; a stored but empty
// list lets everything through to the other checks.
std::vector<std::string> GrantCourier::textsToSend(const Card& c) const {
    std::vector<std::string> out;
    auto held = held_.find(c.networkKey);
    if (held == held_.end()) return out;
    const bool isLinked = linked_.count(c.networkKey) > 0;
    for (const auto& p : book_.parcels()) {
        if (out.size() == LetterLimits::maxTexts) break;
        const std::string r = receipt(p.text);
        if (held->second.count(r)) continue;
        // Refusals are looked up by device key, held receipts by network key.
        if (auto refused = refusals_.find(r); refused != refusals_.end() && refused->second.count(c.deviceKey)) continue;
        // A linked peer gets parcels aimed at other devices too; an unlinked one must be among the
        // targets itself.
        if (!isLinked && p.targets && p.targets->kind == Targets::Kind::devices &&
            std::find(p.targets->devices.begin(), p.targets->devices.end(), c.deviceKey) == p.targets->devices.end())
            continue;
        out.push_back(p.text);
    }
    return out;
}

// Changes no state, so owed_ refusals stay until receive() or settle() clears them. A peer without
// a card gets a letter with no texts.
Letter GrantCourier::letter(coding::ByteView to, coding::Date now) const {
    const coding::Bytes key(to.begin(), to.end());
    auto found = cards_.find(key);
    const Card* c = found == cards_.end() ? nullptr : &found->second;

    Letter l;
    l.v = 1;
    l.sent = now;
    l.name = name;
    l.deviceKey = me_;
    l.network = book_.network();
    if (c) {
        const auto& owners = book_.effectiveOwners();
        l.accepts = std::find(owners.begin(), owners.end(), c->deviceKey) != owners.end();
    }
    l.addresses = addresses;
    l.meshCandidates.assign(meshCandidates.begin(),
                            meshCandidates.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, meshCandidates.size())));
    const auto& parcels = book_.parcels();
    for (std::size_t i = 0; i < parcels.size() && i < LetterLimits::maxHeld; ++i) l.have.push_back(receipt(parcels[i].text));
    if (auto o = owed_.find(key); o != owed_.end()) l.refused = o->second;

    // Texts go in only while the body stays within the budget readers take with room to spare;
    // the rest travels in the next letter, so a round always moves something forward.
    if (c) {
        // If the letter can't be encoded, the size starts at the full budget and leaves the texts
        // no room.
        auto base = l.encoded();
        std::size_t size = base ? base->size() : LetterLimits::letterBudget;
        for (auto& text : textsToSend(*c)) {
            // The extra 1 is the separator before every text but the first. The first text that
            // doesn't fit ends the loop, even if a shorter one follows, which keeps the book's
            // order.
            const std::size_t more = encodedTextSize(text) + (l.texts.empty() ? 0 : 1);
            if (size + more > LetterLimits::letterBudget) break;
            size += more;
            l.texts.push_back(std::move(text));
        }
    }
    return l;
}

// Nothing returned means the letter was turned away; an empty map means that no offered text was
// refused. The callers depend on that difference.
std::optional<std::map<std::string, std::string>> GrantCourier::intake(const Letter& l, coding::ByteView fromView,
                                                                       coding::Date now) {
    if (fromView.size() != 32 || l.deviceKey.size() != 32) return std::nullopt;
    if (l.deviceKey == me_) return std::nullopt;
    const coding::Bytes from(fromView.begin(), fromView.end());
    const bool fromLinked = linked_.count(from) > 0;
    auto existing = cards_.find(from);
    if (fromLinked && existing != cards_.end() && existing->second.deviceKey != l.deviceKey) return std::nullopt;

    // A device that shows up under a new network key gives up its old card, unless an unlinked
    // sender would displace a linked one. The loop must end after the erase, which invalidates the
    // iterator.
    for (auto it = cards_.begin(); it != cards_.end(); ++it) {
        if (it->first == from || it->second.deviceKey != l.deviceKey) continue;
        if (!fromLinked && linked_.count(it->first)) return std::nullopt;
        held_.erase(it->first);
        cards_.erase(it);
        break;
    }
    existing = cards_.find(from);
    // Checked after the old card is gone, so a device that changed its key can reuse the slot in a
    // full table.
    if (existing == cards_.end() && cards_.size() >= LetterLimits::maxCards) return std::nullopt;

    Card c{l.name, l.deviceKey, from, l.network, l.accepts, l.addresses, l.meshCandidates, now};
    if (existing != cards_.end()) {
        // Within a day the old date stays: seen at 1000, a letter at 50000 keeps 1000, one at
        // 87400 replaces it. A clock set back also replaces it.
        const coding::Date seen = existing->second.seen;
        if (now >= seen && now.secondsSinceReference - seen.secondsSinceReference < 86400) c.seen = seen;
    }
    cards_[from] = std::move(c);

    if (l.network && fromLinked) {
        auto mine = book_.network();
        if (!mine) {
            (void)book_.join(*l.network, now);
        } else if (*mine < *l.network) {
            // The greater network wins, so two linked sides settle on the same one. Receipts and
            // refusals from the old network go with it; other peers get no texts until their next
            // letter refills held_.
            book_.switchNetwork(*l.network, now);
            ownerGrants_.clear();
            declined_.clear();
            held_.clear();
            refusals_.clear();
            switchedNetwork_ = true;
        }
    }
    reconcileOwners(now);

    std::map<std::string, std::string> refused;
    for (std::size_t i = 0; i < l.texts.size() && i < LetterLimits::maxTexts; ++i) {
        auto offered = book_.offer(l.texts[i], now);
        if (!offered) refused[receipt(l.texts[i])] = offered.error().code;
    }

    auto& held = held_[from];
    // The peer's list replaces the old one instead of adding to it, so a text the peer no longer
    // lists is sent again.
    held.clear();
    for (std::size_t i = 0; i < l.have.size() && i < LetterLimits::maxHeld; ++i) held.insert(l.have[i]);

    if (auto mine = book_.network(); mine && l.network && *mine == *l.network) inTouch_ = true;

    // Other refusals are not recorded, so those texts are offered again next time.
    for (const auto& [r, code] : l.refused)
        if (isLastingRefusal(code)) refusals_[r][l.deviceKey] = code;
    pruneRefusals();
    return refused;
}

// Intake runs first so that the answer reflects what was just learned. Owed refusals are erased
// only after letter() has copied them, and a fresh code replaces an owed one for the same receipt.
std::optional<Letter> GrantCourier::receive(const Letter& l, coding::ByteView from, coding::Date now) {
    auto refused = intake(l, from, now);
    if (!refused) return std::nullopt;
    Letter answer = letter(from, now);
    for (auto& [r, code] : *refused) answer.refused[r] = code;
    owed_.erase(coding::Bytes(from.begin(), from.end()));
    return answer;
}

// Ends a round: no answer goes back, so new refusals wait in owed_ for the next letter().
void GrantCourier::settle(const Letter& reply, coding::ByteView fromView, coding::Date now) {
    const coding::Bytes from(fromView.begin(), fromView.end());
    owed_.erase(from);
    auto refused = intake(reply, from, now);
    if (!refused || refused->empty()) return;
    owed_[from] = std::move(*refused);
}

// A peer with no card or no held list counts as news, since only an exchange can show what it
// lacks.
bool GrantCourier::hasNews(coding::ByteView forPeer) const {
    const coding::Bytes key(forPeer.begin(), forPeer.end());
    auto c = cards_.find(key);
    if (c == cards_.end() || !held_.count(key)) return true;
    return !textsToSend(c->second).empty() || owed_.count(key) > 0;
}

}  // namespace qm::grants
