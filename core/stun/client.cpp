#include "core/stun/client.h"

#include <algorithm>

#include "platform/crypto/crypto.h"

namespace quillmere_net::stun {

std::string_view word(NatKind kind) {
    switch (kind) {
        case NatKind::unknown: return "unknown";
        case NatKind::open: return "open";
        case NatKind::endpoint_independent: return "endpoint-independent";
        case NatKind::address_dependent: return "address-dependent";
    }
    return "unknown";
}

StunClient::StunClient(const std::vector<Address>& servers, std::chrono::milliseconds keepalive, Instant now,
                       Random random)
    : keepalive_(std::max(keepalive, std::chrono::milliseconds(1000))), random_(std::move(random)) {
    if (!random_) random_ = [](std::span<std::uint8_t> out) { qm::crypto::random_bytes(out); };
    set_servers(servers, now);
}

void StunClient::set_servers(const std::vector<Address>& servers, Instant now) {
    servers_.clear();
    for (const Address& a : servers) {
        Server s;
        s.next_due = now;
        s.addr = a;
        servers_.push_back(s);
    }
}

std::vector<Request> StunClient::send_due(Instant now) {
    using std::chrono::milliseconds;
    static constexpr milliseconds retry[] = {milliseconds(500), milliseconds(1000), milliseconds(2000),
                                             milliseconds(4000)};
    std::vector<Request> out;
    for (Server& s : servers_) {
        if (s.next_due > now) continue;
        if (s.sent_at) {
            ++s.attempts;
            if (s.attempts >= 4) {
                // Gave up: whatever it reported before may no longer hold.
                s.sent_at.reset();
                s.attempts = 0;
                s.mapped.reset();
                s.next_due = now + keepalive_;
                continue;
            }
        }
        random_(s.transaction);
        s.sent_at = now;
        s.next_due = now + retry[s.attempts];
        out.push_back(Request{s.addr, binding_request(s.transaction)});
    }
    return out;
}

bool StunClient::handle(std::span<const std::uint8_t> datagram, Instant now) {
    auto response = parse_response(datagram);
    if (!response) return false;
    auto it = std::find_if(servers_.begin(), servers_.end(), [&](const Server& s) {
        return s.sent_at && s.transaction == response->first;
    });
    if (it == servers_.end()) return false;
    it->sent_at.reset();
    it->attempts = 0;
    it->next_due = now + keepalive_;
    const bool changed = !it->mapped || *it->mapped != response->second;
    it->mapped = response->second;
    return changed;
}

std::vector<Address> StunClient::mapped() const {
    std::vector<Address> out;
    for (const Server& s : servers_)
        if (s.mapped && std::find(out.begin(), out.end(), *s.mapped) == out.end()) out.push_back(*s.mapped);
    return out;
}

std::vector<Address> StunClient::servers() const {
    std::vector<Address> out;
    for (const Server& s : servers_) out.push_back(s.addr);
    return out;
}

NatKind StunClient::nat_kind() const {
    auto verdict = [this](bool v6) -> std::optional<NatKind> {
        std::vector<Address> seen;
        for (const Server& s : servers_)
            if (s.addr.v6 == v6 && s.mapped) seen.push_back(*s.mapped);
        if (seen.empty()) return std::nullopt;
        if (std::find(local_.begin(), local_.end(), seen.front()) != local_.end()) return NatKind::open;
        if (seen.size() == 1) return NatKind::unknown;
        const bool same = std::all_of(seen.begin(), seen.end(), [&](const Address& a) { return a == seen.front(); });
        return same ? NatKind::endpoint_independent : NatKind::address_dependent;
    };
    auto v4 = verdict(false);
    if (v4 && *v4 != NatKind::unknown) return *v4;
    return verdict(true).value_or(NatKind::unknown);
}

std::optional<Instant> StunClient::next_due() const {
    if (servers_.empty()) return std::nullopt;
    return std::min_element(servers_.begin(), servers_.end(),
                            [](const Server& a, const Server& b) { return a.next_due < b.next_due; })
        ->next_due;
}

}  // namespace quillmere_net::stun
