#include "kit/mesh/mesh_dns.h"

#include <algorithm>
#include <charconv>

#include "kit/text/text_rules.h"
#include "platform/bytes/byte_order.h"
#include "platform/checksum/internet_checksum.h"

namespace qm::mesh {

namespace {

using bytes::be16;

}  // namespace

std::optional<IPv4UDP::Parsed> IPv4UDP::parse(std::span<const std::uint8_t> packet) {
    if (packet.size() < 28) return std::nullopt;
    if ((packet[0] >> 4) != 4 || packet[9] != 17) return std::nullopt;
    const std::size_t headerLength = std::size_t(packet[0] & 0x0f) * 4;
    if (headerLength < 20) return std::nullopt;
    const std::size_t totalLength = be16(packet, 2);
    if (totalLength > packet.size() || totalLength < headerLength + 8) return std::nullopt;
    const std::size_t udpLength = be16(packet, headerLength + 4);
    if (udpLength < 8 || headerLength + udpLength > totalLength) return std::nullopt;

    Parsed parsed;
    std::copy_n(packet.begin() + 12, 4, parsed.source.begin());
    std::copy_n(packet.begin() + 16, 4, parsed.destination.begin());
    parsed.sourcePort = be16(packet, headerLength);
    parsed.destinationPort = be16(packet, headerLength + 2);
    const auto body = packet.subspan(headerLength + 8, udpLength - 8);
    parsed.payload.assign(body.begin(), body.end());
    return parsed;
}

std::vector<std::uint8_t> IPv4UDP::build(std::span<const std::uint8_t, 4> source,
                                         std::span<const std::uint8_t, 4> destination, std::uint16_t sourcePort,
                                         std::uint16_t destinationPort, std::span<const std::uint8_t> payload) {
    payload = payload.first(std::min(payload.size(), maxPayload));
    std::vector<std::uint8_t> out(28 + payload.size(), 0);
    out[0] = 0x45;
    bytes::put16(out.data() + 2, static_cast<std::uint16_t>(payload.size() + 28));
    bytes::put16(out.data() + 6, 0x4000);
    out[8] = 64;
    out[9] = 17;
    std::copy(source.begin(), source.end(), out.begin() + 12);
    std::copy(destination.begin(), destination.end(), out.begin() + 16);
    bytes::put16(out.data() + 10, checksum::finish(checksum::add(0, std::span(out).first(20))));
    bytes::put16(out.data() + 20, sourcePort);
    bytes::put16(out.data() + 22, destinationPort);
    bytes::put16(out.data() + 24, static_cast<std::uint16_t>(payload.size() + 8));
    std::copy(payload.begin(), payload.end(), out.begin() + 28);
    return out;
}

std::array<std::uint8_t, 4> IPv4UDP::octets(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view part = text.substr(start, dot - start);
        start = dot + 1;
        if (part.empty()) continue;
        const std::string_view digits = part.front() == '+' ? part.substr(1) : part;
        unsigned value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size() && value <= 255)
            bytes.push_back(static_cast<std::uint8_t>(value));
    }
    std::array<std::uint8_t, 4> result{};
    if (bytes.size() == 4) std::copy(bytes.begin(), bytes.end(), result.begin());
    return result;
}

std::optional<std::vector<std::uint8_t>> MeshDNS::answer(std::span<const std::uint8_t> query, const Table& table) {
    if (query.size() < 12 || (query[2] & 0x80) != 0 || be16(query, 4) != 1) return std::nullopt;

    std::size_t at = 12;
    std::string name;
    while (true) {
        if (at >= query.size()) return std::nullopt;
        const std::size_t length = query[at];
        if (length == 0) break;
        if (length > 63 || at + 1 + length > query.size()) return std::nullopt;
        if (!name.empty()) name += '.';
        name += text::repairedUtf8(
            std::string_view(reinterpret_cast<const char*>(query.data() + at + 1), length));
        at += 1 + length;
    }
    at += 1;  // the zero byte
    if (at + 4 > query.size()) return std::nullopt;
    const std::uint16_t type = be16(query, at);
    at += 4;

    const auto found = table.find(text::lowercased(name));
    std::vector<std::uint8_t> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(at));
    reply[2] = static_cast<std::uint8_t>(0x84 | (query[2] & 0x01));
    reply[3] = found == table.end() ? 3 : 0;
    const bool withAddress = found != table.end() && (type == 1 || type == 255);
    bytes::put16(reply.data() + 6, withAddress ? 1 : 0);
    bytes::put16(reply.data() + 8, 0);
    bytes::put16(reply.data() + 10, 0);
    if (withAddress) {
        const auto address = IPv4UDP::octets(found->second);
        const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1,
                                       std::uint8_t(answerTTL >> 24), std::uint8_t(answerTTL >> 16),
                                       std::uint8_t(answerTTL >> 8), std::uint8_t(answerTTL), 0, 4};
        reply.insert(reply.end(), std::begin(record), std::end(record));
        reply.insert(reply.end(), address.begin(), address.end());
    }
    return reply;
}

std::optional<std::vector<std::uint8_t>> MeshDNS::handle(std::span<const std::uint8_t> packet, const Table& table) {
    const auto parsed = IPv4UDP::parse(packet);
    if (!parsed || parsed->destinationPort != serverPort || parsed->destination != serverAddress) return std::nullopt;
    auto reply = answer(parsed->payload, table);
    if (!reply || reply->size() > IPv4UDP::maxPayload) return std::nullopt;
    return IPv4UDP::build(serverAddress, parsed->source, serverPort, parsed->sourcePort, *reply);
}

}  // namespace qm::mesh
