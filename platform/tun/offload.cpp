/*
 * Converts between ordinary TCP/IP packets and the large offload packets exchanged with the
 * kernel. Segmenter takes one read, a header and a packet: start checks it, then next is called
 * until it returns 0, each call writing one packet with its lengths, sequence number and checksums
 * filled in. Coalescer goes the other way: coalesce groups segments that continue one another in a
 * flow and returns units, each a prefix and the pieces that follow it. Both keep views of the
 * caller's memory instead of copies, so that memory must stay unchanged while they work and while
 * the units are in use.
 */
#include "platform/tun/offload.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/bytes/byte_order.h"
#include "platform/checksum/internet_checksum.h"

namespace qm::tun::offload {
namespace {

constexpr std::uint8_t protocol_tcp = 6;
constexpr std::uint8_t tcp_fin = 0x01, tcp_psh = 0x08, tcp_ack = 0x10, tcp_cwr = 0x80;
constexpr std::size_t max_segments = 64;
constexpr std::size_t max_merged = 65535;  // an IPv4 total length, and an IPv6 payload length

using bytes::be16;
using bytes::be32;
using bytes::put16;
using bytes::put32;

std::span<const std::uint8_t> source_of(const std::uint8_t* ip, bool v6) { return {ip + (v6 ? 8 : 12), v6 ? 16u : 4u}; }
std::span<const std::uint8_t> destination_of(const std::uint8_t* ip, bool v6) {
    return {ip + (v6 ? 24 : 16), v6 ? 16u : 4u};
}

// The pseudo-header sum of a TCP segment of `tcp_length` bytes in this IP packet.
std::uint32_t tcp_pseudo(const std::uint8_t* ip, bool v6, std::size_t tcp_length) {
    return checksum::pseudo_header(source_of(ip, v6), destination_of(ip, v6), protocol_tcp,
                                   static_cast<std::uint32_t>(tcp_length));
}

void set_ipv4_checksum(std::uint8_t* ip, std::size_t header_length) {
    put16(ip + 10, 0);
    put16(ip + 10, checksum::finish(checksum::add(0, {ip, header_length})));
}

// A TCP segment that may be merged with its neighbours: plain IPv4 (no options, no fragment) or
// IPv6 without extension headers, ACK with or without PSH, some payload, both checksums right.
struct TcpView {
    bool v6 = false;
    std::size_t transport = 0, headers = 0, payload = 0;
    std::uint8_t flags = 0;
};

std::optional<TcpView> tcp_view(std::span<const std::uint8_t> p) {
    // 20 bytes of IPv4 and 20 of TCP header; IPv6 needs 60, checked below before its TCP bytes are
    // read.
    if (p.size() < 40) return std::nullopt;
    TcpView v;
    const int version = p[0] >> 4;
    if (version == 4) {
        // The stated length must equal the bytes given, so a padded or cut packet is refused
        // instead of its size being taken for payload.
        if ((p[0] & 0x0f) != 5 || p[9] != protocol_tcp || be16(&p[2]) != p.size()) return std::nullopt;
        if ((be16(&p[6]) & 0xbfff) != 0) return std::nullopt;  // only DF may be set
        v.transport = 20;
    } else if (version == 6) {
        if (p.size() < 60 || p[6] != protocol_tcp || std::size_t(be16(&p[4])) + 40 != p.size()) return std::nullopt;
        v.v6 = true;
        v.transport = 40;
    } else {
        return std::nullopt;
    }
    const std::size_t tcp_header = std::size_t(p[v.transport + 12] >> 4) * 4;
    v.headers = v.transport + tcp_header;
    if (tcp_header < 20 || v.headers > p.size()) return std::nullopt;
    v.payload = p.size() - v.headers;
    v.flags = p[v.transport + 13];
    return v;
}

bool mergeable(std::span<const std::uint8_t> p, const TcpView& v) {
    if (v.payload == 0 || (v.flags & ~tcp_psh) != tcp_ack) return false;
    // Bytes that include their own correct checksum sum to 0xffff. A wrong one must be caught
    // here: merging replaces the checksums, and the damage would no longer show afterwards.
    if (!v.v6 && checksum::fold(checksum::add(0, p.first(20))) != 0xffff) return false;
    const std::size_t tcp_length = p.size() - v.transport;
    return checksum::fold(checksum::add(tcp_pseudo(p.data(), v.v6, tcp_length), p.subspan(v.transport))) == 0xffff;
}

// True when both packets belong to one TCP flow (same addresses and ports, same direction).
bool same_flow(const std::uint8_t* a, const std::uint8_t* b, const TcpView& v) {
    // The two addresses lie side by side: 4+4 bytes from offset 12 in IPv4, 16+16 from offset 8 in
    // IPv6. The version is compared first because these offsets come from `v`, which describes
    // only one of the packets. The last comparison takes both ports.
    const std::size_t addresses = v.v6 ? 32 : 8;
    const std::size_t at = v.v6 ? 8 : 12;
    return (a[0] >> 4) == (b[0] >> 4) && std::memcmp(a + at, b + at, addresses) == 0 &&
           std::memcmp(a + v.transport, b + v.transport, 4) == 0;
}

}  // namespace

// The 16-bit fields are copied in the machine's own byte order, unlike the big-endian ones inside
// the packets. `bytes` must hold at least ten bytes.
Header Header::read(std::span<const std::uint8_t> bytes) {
    Header h;
    h.flags = bytes[0];
    h.gso_type = bytes[1];
    std::memcpy(&h.header_length, &bytes[2], 2);
    std::memcpy(&h.segment_size, &bytes[4], 2);
    std::memcpy(&h.checksum_start, &bytes[6], 2);
    std::memcpy(&h.checksum_offset, &bytes[8], 2);
    return h;
}

void Header::write(std::span<std::uint8_t> bytes) const {
    bytes[0] = flags;
    bytes[1] = gso_type;
    std::memcpy(&bytes[2], &header_length, 2);
    std::memcpy(&bytes[4], &segment_size, 2);
    std::memcpy(&bytes[6], &checksum_start, 2);
    std::memcpy(&bytes[8], &checksum_offset, 2);
}

bool Segmenter::start(std::span<const std::uint8_t> read) {
    // Stays true on each refusal below, so next() returns 0 after a failed start.
    done_ = true;
    if (read.size() <= header_size) return false;
    header_ = Header::read(read);
    packet_ = read.subspan(header_size);
    offset_ = index_ = 0;
    const std::uint8_t gso = header_.gso_type & ~Header::gso_ecn;
    const bool partial = (header_.flags & Header::needs_checksum) != 0;
    // The two checksum bytes must lie within the packet, as next() writes them without checking
    // again.
    if (partial && std::size_t(header_.checksum_start) + header_.checksum_offset + 2 > packet_.size()) return false;
    if (gso == Header::gso_none) {
        single_ = true;
        transport_ = header_.checksum_start;
        done_ = false;
        return true;
    }
    if (gso != Header::gso_tcpv4 && gso != Header::gso_tcpv6) return false;
    const bool v6 = gso == Header::gso_tcpv6;
    // A segment size of zero would make next() cut empty chunks without end.
    if ((packet_[0] >> 4) != (v6 ? 6 : 4) || header_.segment_size == 0 || !partial) return false;
    transport_ = header_.checksum_start;
    // IPv6 may have extension headers before TCP, so only a lower bound can be asked; in IPv4 the
    // header length field must agree exactly.
    if (v6 ? transport_ < 40 : (transport_ < 20 || transport_ != std::size_t(packet_[0] & 0x0f) * 4)) return false;
    if (transport_ + 20 > packet_.size()) return false;
    headers_ = transport_ + std::size_t(packet_[transport_ + 12] >> 4) * 4;
    if (headers_ < transport_ + 20 || headers_ > packet_.size()) return false;
    single_ = headers_ == packet_.size();  // no payload to cut: one packet whose checksum we finish
    done_ = false;
    return true;
}

std::size_t Segmenter::next(std::span<std::uint8_t> out) {
    if (done_) return 0;
    if (single_) {
        done_ = true;
        // Zero here means that `out` is too small; the packet is then given up, since done_ is
        // already set.
        if (out.size() < packet_.size()) return 0;
        std::memcpy(out.data(), packet_.data(), packet_.size());
        if (header_.flags & Header::needs_checksum) {
            // The field already holds the pseudo-header's sum: add the rest and store.
            std::uint8_t* field = out.data() + transport_ + header_.checksum_offset;
            std::uint16_t sum = checksum::finish(checksum::add(0, out.subspan(transport_, packet_.size() - transport_)));
            if (sum == 0 && header_.checksum_offset == 6) sum = 0xffff;  // UDP: zero means "none"
            put16(field, sum);
        }
        return packet_.size();
    }
    const std::size_t total = packet_.size() - headers_;
    // With 3000 payload bytes and a segment size of 1400, three calls cut 1400, 1400 and 200
    // bytes, at offsets 0, 1400 and 2800.
    const std::size_t chunk = std::min<std::size_t>(header_.segment_size, total - offset_);
    const std::size_t size = headers_ + chunk;
    if (out.size() < size) {
        done_ = true;
        return 0;
    }
    std::uint8_t* p = out.data();
    // The headers come from the large packet each time, so the identification and sequence number
    // below are raised by the whole index and offset, not by one step.
    std::memcpy(p, packet_.data(), headers_);
    std::memcpy(p + headers_, packet_.data() + headers_ + offset_, chunk);
    const bool v6 = (p[0] >> 4) == 6;
    const bool last = offset_ + chunk == total;
    if (v6) {
        put16(p + 4, static_cast<std::uint16_t>(size - 40));
    } else {
        put16(p + 2, static_cast<std::uint16_t>(size));
        put16(p + 4, static_cast<std::uint16_t>(be16(p + 4) + index_));
        set_ipv4_checksum(p, transport_);
    }
    std::uint8_t* tcp = p + transport_;
    put32(tcp + 4, be32(tcp + 4) + static_cast<std::uint32_t>(offset_));
    // FIN and PSH belong to the end of the data, so only the last segment keeps them; CWR stays on
    // the first alone.
    if (!last) tcp[13] &= static_cast<std::uint8_t>(~(tcp_fin | tcp_psh));
    if (index_ > 0) tcp[13] &= static_cast<std::uint8_t>(~tcp_cwr);
    // Until here the field holds the partial sum copied from the large packet, which must not
    // enter the new one.
    put16(tcp + 16, 0);
    const std::size_t tcp_length = size - transport_;
    put16(tcp + 16, checksum::finish(checksum::add(tcp_pseudo(p, v6, tcp_length), {tcp, tcp_length})));
    offset_ += chunk;
    ++index_;
    if (last) done_ = true;
    return size;
}

// Relies on coalesce having compared the header lengths first, so that the option bytes read lie
// within both packets.
bool Coalescer::joins(const Group& g, std::span<const std::uint8_t> p) const {
    const std::uint8_t* f = packets_[g.first].data();
    const std::uint8_t* q = p.data();
    const std::size_t t = g.transport;
    if (t == 40) {
        if (std::memcmp(f, q, 4) != 0 || f[7] != q[7]) return false;  // class, flow label, hop limit
    } else if (f[1] != q[1] || f[6] != q[6] || f[8] != q[8]) {
        return false;  // type of service, DF, time to live
    }
    // Everything in the TCP header but the sequence number, PSH and the checksum must match:
    // acknowledgement, header length, flags, window, urgent pointer and every option.
    if (std::memcmp(f + t + 8, q + t + 8, 5) != 0 || (f[t + 13] & ~tcp_psh) != (q[t + 13] & ~tcp_psh) ||
        std::memcmp(f + t + 14, q + t + 14, 2) != 0 || std::memcmp(f + t + 18, q + t + 18, g.headers - t - 18) != 0)
        return false;
    return be32(q + t + 4) == g.next_seq;
}

std::span<const Coalescer::Unit> Coalescer::coalesce(std::span<const std::span<const std::uint8_t>> packets) {
    packets_ = packets;
    groups_.clear();
    // Links the packets of a group by index, from its first to its last; `none` ends the chain.
    next_.assign(packets.size(), none);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto p = packets[i];
        const auto view = tcp_view(p);
        // The flow's latest group, if a segment may still join it.
        Group* open = nullptr;
        if (view) {
            // Searched from the newest. At most one group of a flow is open, since a segment that
            // cannot join closes the one found.
            for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
                if (it->open && it->headers != 0 && same_flow(packets[it->first].data(), p.data(), *view)) {
                    open = &*it;
                    break;
                }
            }
        }
        if (view && mergeable(p, *view)) {
            // The first segment sets the size; later ones may be shorter but not longer, because
            // the merged packet states a single segment size. With 52 header bytes and 1448 of
            // payload, 45 segments make 65,212 bytes and a 46th would pass max_merged.
            if (open && open->headers == view->headers && view->payload <= open->segment_size &&
                open->count < max_segments && open->headers + open->payload + view->payload <= max_merged &&
                joins(*open, p)) {
                next_[open->last] = i;
                open->last = i;
                ++open->count;
                open->payload += view->payload;
                open->next_seq += static_cast<std::uint32_t>(view->payload);
                // A shorter segment or a push ends the run, as it would on the sender's side.
                if (view->payload < open->segment_size || (view->flags & tcp_psh)) open->open = false;
                continue;
            }
            // After a gap or a retransmission, for example: closing the old group keeps later
            // segments from being placed ahead of this one.
            if (open) open->open = false;
            Group g;
            g.first = g.last = i;
            g.count = 1;
            g.transport = view->transport;
            g.headers = view->headers;
            g.segment_size = g.payload = view->payload;
            g.next_seq = be32(p.data() + view->transport + 4) + static_cast<std::uint32_t>(view->payload);
            g.open = (view->flags & tcp_psh) == 0;
            groups_.push_back(g);
            continue;
        }
        // Anything else goes alone; a later segment of its flow may not jump ahead of it.
        if (open) open->open = false;
        Group g;
        g.first = g.last = i;
        g.count = 1;
        groups_.push_back(g);
    }

    // Static, as the returned units still point to it after this function ends.
    static const std::uint8_t plain[header_size] = {};
    std::size_t merged = 0;
    for (const Group& g : groups_)
        if (g.count > 1) merged += header_size + g.headers;
    // Sized once so the prefixes' spans stay put.
    if (prefixes_.size() < merged) prefixes_.resize(merged);
    // Grows but never shrinks, so the lists inside can be reused; the span returned at the end
    // covers only this call's units.
    if (units_.size() < groups_.size()) units_.resize(groups_.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < groups_.size(); ++k) {
        const Group& g = groups_[k];
        Unit& u = units_[k];
        u.rest.clear();
        if (g.count == 1) {
            u.prefix = std::span(plain, header_size);
            u.rest.push_back(packets[g.first]);
            continue;
        }
        std::uint8_t* h = prefixes_.data() + at;
        std::uint8_t* ip = h + header_size;
        const auto first = packets[g.first];
        const bool v6 = g.transport == 40;
        Header header;
        header.flags = Header::needs_checksum;
        header.gso_type = v6 ? Header::gso_tcpv6 : Header::gso_tcpv4;
        header.header_length = static_cast<std::uint16_t>(g.headers);
        header.segment_size = static_cast<std::uint16_t>(g.segment_size);
        header.checksum_start = static_cast<std::uint16_t>(g.transport);
        header.checksum_offset = 16;
        header.write({h, header_size});
        // The first segment's headers stand for the whole group, so its sequence number and
        // options carry over; length, PSH and checksums are redone below.
        std::memcpy(ip, first.data(), g.headers);
        const std::size_t size = g.headers + g.payload;
        if (v6) {
            put16(ip + 4, static_cast<std::uint16_t>(size - 40));
        } else {
            put16(ip + 2, static_cast<std::uint16_t>(size));
            set_ipv4_checksum(ip, g.transport);
        }
        std::uint8_t* tcp = ip + g.transport;
        // A push closes its group, so in a merged one only the last member can carry it.
        tcp[13] |= packets[g.last][g.transport + 13] & tcp_psh;
        // A partial checksum: the kernel adds the segment's bytes itself.
        put16(tcp + 16, checksum::fold(tcp_pseudo(ip, v6, size - g.transport)));
        u.prefix = std::span<const std::uint8_t>(h, header_size + g.headers);
        // The first member's headers are already in the prefix and the others' are dropped; the
        // payloads are referred to, not copied.
        for (std::size_t m = g.first; m != none; m = next_[m]) u.rest.push_back(packets[m].subspan(g.headers));
        at += header_size + g.headers;
    }
    // Valid until the next call, which reuses prefixes_ and units_.
    return std::span<const Unit>(units_.data(), groups_.size());
}

}  // namespace qm::tun::offload
