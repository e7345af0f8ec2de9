#include "core/grants/checker.h"

#include <algorithm>

namespace quillmere_net::grants {

namespace {

std::optional<std::uint64_t> merge_until(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a || !b) return std::nullopt;  // for good wins
    return std::max(*a, *b);
}

}  // namespace

void Removals::apply(const Removal& r) {
    if (r.grant) {
        auto [it, fresh] = grants_.try_emplace(*r.grant, r.until);
        if (!fresh) it->second = merge_until(it->second, r.until);
    } else if (r.subject) {
        auto [it, fresh] = devices_.try_emplace(*r.subject, DeviceEntry{r.issued, r.until});
        if (!fresh) {
            it->second.issued = std::max(it->second.issued, r.issued);
            it->second.until = merge_until(it->second.until, r.until);
        }
    }
}

void Removals::prune(std::uint64_t now) {
    std::erase_if(grants_, [&](const auto& e) { return e.second && *e.second <= now; });
    std::erase_if(devices_, [&](const auto& e) { return e.second.until && *e.second.until <= now; });
}

bool Removals::cancel(const Grant& g) const {
    if (grants_.count(g.id)) return true;
    auto it = devices_.find(g.subject.device_key);
    return it != devices_.end() && it->second.issued >= g.issued;
}

bool Checker::is_owner(const Key& k) const { return std::find(owners.begin(), owners.end(), k) != owners.end(); }

Outcome<Grant> Checker::live(const Removals& removals, std::uint64_t now, const Grant& g) {
    if (g.issued > max_issue_ahead && g.issued - max_issue_ahead > now) return Outcome<Grant>::refused(Refusal::malformed);
    if (g.expires && *g.expires <= now) return Outcome<Grant>::refused(Refusal::expired);
    if (removals.cancel(g)) return Outcome<Grant>::refused(Refusal::removed);
    return Outcome<Grant>::of(g);
}

Outcome<Grant> Checker::genuine_grant(std::string_view text) const {
    TokenCache local;
    const Token& t = (cache ? *cache : local).get(text);
    if (t.refusal == Refusal::tooLarge) return Outcome<Grant>::refused(Refusal::tooLarge);
    if (t.removal_tag) return Outcome<Grant>::refused(Refusal::malformed);
    if (t.refusal) return Outcome<Grant>::refused(*t.refusal);
    const Grant& g = std::get<Grant>(t.record);
    if (!is_owner(g.issuer)) return Outcome<Grant>::refused(Refusal::notAnOwner);
    if (!t.signature_ok()) return Outcome<Grant>::refused(Refusal::badSignature);
    if (g.network != network) return Outcome<Grant>::refused(Refusal::otherNetwork);
    if (well_formed(g)) return Outcome<Grant>::refused(Refusal::malformed);
    return Outcome<Grant>::of(g);
}

Outcome<Grant> Checker::grant(std::string_view text) const {
    auto g = genuine_grant(text);
    if (!g.ok()) return g;
    if (!g.value->targets.include(device)) return Outcome<Grant>::refused(Refusal::notForThisDevice);
    return live(removals, now, *g.value);
}

Outcome<Grant> Checker::grant_for_others(std::string_view text) const {
    auto g = genuine_grant(text);
    if (!g.ok()) return g;
    if (g.value->targets.include(device)) return Outcome<Grant>::refused(Refusal::malformed);
    return live(removals, now, *g.value);
}

Outcome<Removal> Checker::removal(std::string_view text) const {
    TokenCache local;
    const Token& t = (cache ? *cache : local).get(text);
    if (t.refusal == Refusal::tooLarge) return Outcome<Removal>::refused(Refusal::tooLarge);
    if (!t.removal_tag) return Outcome<Removal>::refused(Refusal::malformed);
    if (t.refusal) return Outcome<Removal>::refused(*t.refusal);
    const Removal& r = std::get<Removal>(t.record);
    if (!is_owner(r.issuer)) return Outcome<Removal>::refused(Refusal::notAnOwner);
    if (!t.signature_ok()) return Outcome<Removal>::refused(Refusal::badSignature);
    if (r.network != network) return Outcome<Removal>::refused(Refusal::otherNetwork);
    if (r.v != 1 || r.grant.has_value() == r.subject.has_value()) return Outcome<Removal>::refused(Refusal::malformed);
    if (r.until && *r.until <= now) return Outcome<Removal>::refused(Refusal::expired);
    return Outcome<Removal>::of(r);
}

}  // namespace quillmere_net::grants
