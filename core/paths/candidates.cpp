#include "core/paths/candidates.h"

#include <algorithm>
#include <cstring>

namespace quillmere_net::candidates {

namespace {
constexpr std::array<std::uint8_t, 6> overlay6_prefix = {0xfd, 0x71, 0x6c, 0x6d, 0x72, 0x65};
constexpr Duration no_srtt = std::chrono::seconds(5);
}  // namespace

std::string_view word(CandidateKind kind) {
    switch (kind) {
        case CandidateKind::lan: return "lan";
        case CandidateKind::ipv6: return "ipv6";
        case CandidateKind::mapped: return "mapped";
        case CandidateKind::reflexive: return "reflexive";
        case CandidateKind::peer_reflexive: return "peer-reflexive";
        case CandidateKind::configured: return "configured";
    }
    return "reflexive";
}

std::optional<CandidateKind> kind_from_word(std::string_view w) {
    if (w == "lan" || w == "host") return CandidateKind::lan;
    if (w == "ipv6") return CandidateKind::ipv6;
    if (w == "mapped") return CandidateKind::mapped;
    if (w == "reflexive" || w == "srflx") return CandidateKind::reflexive;
    if (w == "peer-reflexive" || w == "prflx") return CandidateKind::peer_reflexive;
    if (w == "configured") return CandidateKind::configured;
    return std::nullopt;
}

int preference(CandidateKind kind) {
    return kind == CandidateKind::configured ? 2 : static_cast<int>(kind);
}

CandidateKind kind_from_byte(std::uint8_t byte) {
    return byte > 5 ? CandidateKind::configured : static_cast<CandidateKind>(byte);
}

std::string_view word(PathStatus status) {
    switch (status) {
        case PathStatus::checking: return "checking";
        case PathStatus::valid: return "valid";
        case PathStatus::failed: return "failed";
    }
    return "checking";
}

PathState PathState::fresh(const SocketAddr& addr, CandidateKind kind, Instant now) {
    PathState p;
    p.next_probe = now;
    p.started = now;
    p.addr = addr;
    p.kind = kind;
    return p;
}

void PathState::add_rtt_sample(Duration sample) {
    if (!srtt) srtt = sample;
    else srtt = (*srtt * 7 + sample) / 8;
}

void PathState::remember_probe(const Nonce& nonce, Instant sent) {
    if (probes.size() >= 16) probes.pop_front();
    probes.push_back({nonce, sent});
}

Duration PathState::retry_gap(Duration base) const {
    if (unanswered < 20) return base;
    return std::min<Duration>(base * 5, std::chrono::seconds(1));
}

void PathState::restart(Instant now) {
    state = PathStatus::checking;
    unanswered = 0;
    started = now;
    next_probe = now;
}

std::optional<SocketAddr> choose(std::span<const PathState> paths,
                                 const std::optional<SocketAddr>& current, Instant now,
                                 Duration max_age) {
    auto eligible = [&](const PathState& p) {
        return p.state == PathStatus::valid && p.last_ack && now - *p.last_ack <= max_age;
    };
    const PathState* best = nullptr;
    auto score = [](const PathState& p) { return p.srtt.value_or(no_srtt); };
    for (const auto& p : paths) {
        if (!eligible(p)) continue;
        if (best == nullptr || score(p) < score(*best) ||
            (score(p) == score(*best) && preference(p.kind) < preference(best->kind)))
            best = &p;
    }
    if (best == nullptr) return std::nullopt;
    const PathState* cur = nullptr;
    if (current) {
        for (const auto& p : paths)
            if (eligible(p) && p.addr == *current) {
                cur = &p;
                break;
            }
    }
    if (cur == nullptr) return best->addr;
    Duration c = score(*cur), b = score(*best);
    if (b * 4 / 3 + std::chrono::milliseconds(2) < c) return best->addr;
    if (b == c && best->srtt && preference(best->kind) < preference(cur->kind)) return best->addr;
    return *current;
}

bool in_overlay6(const SocketAddr& a) {
    return a.v6 && std::equal(overlay6_prefix.begin(), overlay6_prefix.end(), a.ip.begin());
}

static bool is_mapped(const SocketAddr& a) {
    if (!a.v6) return false;
    for (int i = 0; i < 10; ++i)
        if (a.ip[i] != 0) return false;
    return a.ip[10] == 0xff && a.ip[11] == 0xff;
}

bool usable_local(const SocketAddr& a) {
    if (!a.v6) {
        auto o = a.ip;
        if (o[0] == 127) return false;
        if (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0) return false;
        if ((o[0] & 0xf0) == 224) return false;
        if (o[0] == 169 && o[1] == 254) return false;
        if (o[0] == 100 && (o[1] & 0xc0) == 64) return false;
        if (o[0] == 10 && o[1] == 77) return false;
        return true;
    }
    const auto& b = a.ip;
    bool all_zero_15 = std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; });
    if (all_zero_15 && (b[15] == 0 || b[15] == 1)) return false;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
    if (b[0] == 0xff) return false;
    if (is_mapped(a)) return false;
    static constexpr std::array<std::uint8_t, 6> reserved = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    if (std::equal(reserved.begin(), reserved.end(), b.begin())) return false;
    if (in_overlay6(a)) return false;
    return true;
}

bool is_overlay(const SocketAddr& a) {
    if (is_mapped(a)) return a.ip[12] == 10 && a.ip[13] == 77;
    if (!a.v6) return a.ip[0] == 10 && a.ip[1] == 77;
    return in_overlay6(a);
}

SocketAddr unmap_v4(const SocketAddr& a) {
    if (!is_mapped(a)) return a;
    return SocketAddr::v4({a.ip[12], a.ip[13], a.ip[14], a.ip[15]}, a.port);
}

Ipv6 nat64_synthesize(std::span<const std::uint8_t, 12> prefix, const Ipv4& ip) {
    Ipv6 out{};
    std::copy(prefix.begin(), prefix.end(), out.begin());
    std::copy(ip.begin(), ip.end(), out.begin() + 12);
    return out;
}

}  // namespace quillmere_net::candidates
