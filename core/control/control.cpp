/*
 * Translates control messages to bytes and back. A kind byte from 1 to 8 leads, followed by that
 * kind's fields in a fixed order without names or a total length, so `encode` and `decode` must
 * change together. Both rely on the endpoint list helpers; since such a list varies in size, the
 * reader reports how many bytes it took, and `decode` finds the next field from that. A message
 * too short for its required fields gives nothing, while surplus bytes at the end are ignored.
 */
#include "core/control/control.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes/byte_order.h"

namespace quillmere_net::control {

namespace {

void put_key(Bytes& out, const Key& k) { out.insert(out.end(), k.begin(), k.end()); }

using qm::bytes::append32;
using qm::bytes::append64;

// Does no bounds check: the caller must already know that 32 bytes follow `at`.
Key key_at(std::span<const std::uint8_t> in, std::size_t at) {
    Key k{};
    std::memcpy(k.data(), in.data() + at, 32);
    return k;
}

// Joins the lambdas of `encode` into one callable for `std::visit`. A message type that no lambda
// accepts then fails to compile instead of going unsent.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Writes a count byte, then for each endpoint its family, 4 or 16 address bytes and the port, high
// byte first. One IPv4 endpoint on port 47200 takes 8 bytes: 1, 4, the address, 184, 96. Endpoints
// past `max_endpoints` are dropped silently.
void put_endpoints(Bytes& out, std::span<const candidates::SocketAddr> endpoints) {
    std::size_t n = std::min(endpoints.size(), max_endpoints);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = endpoints[i];
        if (e.v6) {
            out.push_back(6);
            out.insert(out.end(), e.ip.begin(), e.ip.end());
        } else {
            out.push_back(4);
            out.insert(out.end(), e.ip.begin(), e.ip.begin() + 4);
        }
        out.push_back(static_cast<std::uint8_t>(e.port >> 8));
        out.push_back(static_cast<std::uint8_t>(e.port));
    }
}

// `in` must begin at the count byte. `used` is set only on success. Empty input fails, but a count
// of 0 is a valid empty list with `used` 1. The count is not held to `max_endpoints`, so up to 255
// entries are accepted.
std::optional<Endpoints> get_endpoints(std::span<const std::uint8_t> in, std::size_t& used) {
    if (in.empty()) return std::nullopt;
    std::size_t count = in[0];
    std::size_t at = 1;
    Endpoints out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (at >= in.size()) return std::nullopt;
        std::uint8_t family = in[at];
        std::size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
        // An unknown family refuses the whole list, since its address length, and so the start of
        // the next entry, cannot be known. The sum covers family, address and port: a first IPv4
        // entry at 1 needs 8 bytes in all.
        if (len == 0 || at + 1 + len + 2 > in.size()) return std::nullopt;
        candidates::SocketAddr a;
        a.v6 = family == 6;
        std::memcpy(a.ip.data(), in.data() + at + 1, len);
        a.port = static_cast<std::uint16_t>((in[at + 1 + len] << 8) | in[at + 2 + len]);
        out.push_back(a);
        at += 1 + len + 2;
    }
    used = at;
    return out;
}

Bytes encode(const Control& message) {
    Bytes out;
    std::visit(Overloaded{
                   [&](const CandidacyMsg& m) {
                       out.push_back(1);
                       put_endpoints(out, m.endpoints);
                       append32(out, m.candidacy.score);
                       out.push_back(m.candidacy.capable ? 1 : 0);
                       out.push_back(static_cast<std::uint8_t>(m.candidacy.role));
                   },
                   [&](const IntroductionRequest& m) {
                       out.push_back(2);
                       put_key(out, m.peer);
                   },
                   [&](const Introduction& m) {
                       out.push_back(3);
                       put_key(out, m.peer);
                       put_endpoints(out, m.endpoints);
                   },
                   [&](const IntroductionNotice& m) {
                       out.push_back(4);
                       put_key(out, m.peer);
                       put_endpoints(out, m.endpoints);
                   },
                   [&](const IntroductionRefused& m) {
                       out.push_back(5);
                       put_key(out, m.peer);
                   },
                   [&](const Lighthouses& m) {
                       out.push_back(6);
                       // Only the first 16 entries are sent, and the count byte is this capped
                       // number, so it agrees with what follows.
                       std::size_t n = std::min<std::size_t>(m.entries.size(), 16);
                       out.push_back(static_cast<std::uint8_t>(n));
                       for (std::size_t i = 0; i < n; ++i) {
                           put_key(out, m.entries[i].key);
                           put_endpoints(out, m.entries[i].endpoints);
                       }
                   },
                   [&](const Candidates& m) {
                       out.push_back(7);
                       put_endpoints(out, m.endpoints);
                       out.push_back(m.nat);
                       // Repeats the cap of `put_endpoints` so that exactly one kind byte follows
                       // per endpoint sent. Missing kinds are filled with 255: three endpoints
                       // with the single kind 1 give 1, 255, 255. Surplus kinds are left out.
                       std::size_t n = std::min(m.endpoints.size(), max_endpoints);
                       for (std::size_t i = 0; i < n; ++i)
                           out.push_back(i < m.kinds.size() ? m.kinds[i] : 255);
                   },
                   [&](const ServiceAnswer& m) {
                       out.push_back(8);
                       out.push_back(m.allowed ? 1 : 0);
                       append64(out, m.at);
                       out.push_back(m.reply ? 1 : 0);
                   },
               },
               message);
    return out;
}

std::optional<Control> decode(std::span<const std::uint8_t> p) {
    if (p.empty() || p[0] < 1 || p[0] > 8) return std::nullopt;
    const std::uint8_t kind = p[0];
    std::size_t used = 0;
    switch (kind) {
        case 1: {
            auto list = get_endpoints(p.subspan(1), used);
            if (!list) return std::nullopt;
            std::size_t at = 1 + used;
            // Six bytes remain after the list: four of score, high byte first, then capable and
            // role. Score bytes 0, 0, 1, 2 read as 258.
            if (p.size() < at + 6) return std::nullopt;
            CandidacyMsg m;
            m.endpoints = std::move(*list);
            m.candidacy.score = (std::uint32_t(p[at]) << 24) | (std::uint32_t(p[at + 1]) << 16) |
                                (std::uint32_t(p[at + 2]) << 8) | p[at + 3];
            m.candidacy.capable = p[at + 4] != 0;
            std::uint8_t role = p[at + 5];
            // A role byte other than 1 or 2 reads as automatic instead of failing the message.
            m.candidacy.role = role == 1 ? Role::overseer : role == 2 ? Role::never : Role::automatic;
            return m;
        }
        case 2:
        case 3:
        case 4:
        case 5: {
            // The kind byte and a 32-byte key, which these four kinds share; 2 and 5 need nothing
            // more.
            if (p.size() < 33) return std::nullopt;
            Key k = key_at(p, 1);
            if (kind == 2) return IntroductionRequest{k};
            if (kind == 5) return IntroductionRefused{k};
            auto list = get_endpoints(p.subspan(33), used);
            if (!list) return std::nullopt;
            if (kind == 3) return Introduction{k, std::move(*list)};
            return IntroductionNotice{k, std::move(*list)};
        }
        case 6: {
            if (p.size() < 2) return std::nullopt;
            std::size_t count = p[1];
            std::size_t at = 2;
            Lighthouses m;
            for (std::size_t i = 0; i < count; ++i) {
                if (p.size() < at + 32) return std::nullopt;
                LighthouseEntry e;
                e.key = key_at(p, at);
                at += 32;
                // The check above keeps `at` within the message, so `subspan` is valid; if nothing
                // is left after the key, the empty span is refused. `used` counts from the start
                // of this span, hence it is added to `at`.
                auto list = get_endpoints(p.subspan(at), used);
                if (!list) return std::nullopt;
                e.endpoints = std::move(*list);
                at += used;
                m.entries.push_back(std::move(e));
            }
            return m;
        }
        case 7: {
            auto list = get_endpoints(p.subspan(1), used);
            if (!list) return std::nullopt;
            std::size_t at = 1 + used;
            if (p.size() < at + 1) return std::nullopt;
            Candidates m;
            m.nat = p[at];
            ++at;
            // Kinds are taken only if there is one for each endpoint; otherwise they stay empty
            // and the message still reads. This must come before the list is moved away below, as
            // its size is needed.
            if (p.size() - at >= list->size() && !list->empty())
                m.kinds.assign(p.begin() + at, p.begin() + at + list->size());
            m.endpoints = std::move(*list);
            return m;
        }
        case 8: {
            // Ten bytes are the kind, the allowed flag and the 8-byte time. The flag must be
            // exactly 0 or 1, stricter than `capable` above, where any nonzero byte counts as
            // true.
            if (p.size() < 10 || p[1] > 1) return std::nullopt;
            ServiceAnswer m;
            m.allowed = p[1] == 1;
            for (int i = 0; i < 8; ++i) m.at = (m.at << 8) | p[2 + i];
            // The reply byte may be absent: a 10-byte message reads as not being a reply.
            m.reply = p.size() > 10 && p[10] == 1;
            return m;
        }
    }
    return std::nullopt;
}

}  // namespace quillmere_net::control
