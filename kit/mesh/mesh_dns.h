// Raw IPv4 packets that carry UDP, and the tiny DNS responder for the private network's names
// (behind the overlay DNS server 10.77.0.53, port 53). Pure functions over bytes; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mesh {

struct IPv4UDP {
    struct Parsed {
        std::array<std::uint8_t, 4> source{};
        std::array<std::uint8_t, 4> destination{};
        std::uint16_t sourcePort = 0;
        std::uint16_t destinationPort = 0;
        std::vector<std::uint8_t> payload;
        friend bool operator==(const Parsed&, const Parsed&) = default;
    };

    // The largest payload a packet of this form can hold (total length within 16 bits).
    static constexpr std::size_t maxPayload = 65535 - 28;

    // Nothing unless the bytes hold a well-formed IPv4 header with protocol UDP and a UDP header
    // whose length fits the packet; bytes past the total length are ignored. Checksums,
    // fragment fields, time to live and options are not looked at.
    static std::optional<Parsed> parse(std::span<const std::uint8_t> packet);

    // A packet with header checksum, DF, TTL 64 and no UDP checksum. A payload longer than
    // `maxPayload` is cut there, so the packet stays well-formed.
    static std::vector<std::uint8_t> build(std::span<const std::uint8_t, 4> source,
                                           std::span<const std::uint8_t, 4> destination, std::uint16_t sourcePort,
                                           std::uint16_t destinationPort, std::span<const std::uint8_t> payload);

    // The four bytes of a dotted decimal address; parts that are not numbers 0-255 are passed
    // over, and anything but exactly four bytes gives 0.0.0.0.
    static std::array<std::uint8_t, 4> octets(std::string_view text);
};

struct MeshDNS {
    // Lower-case name (labels joined by ".", no final dot) to dotted decimal IPv4 address.
    using Table = std::map<std::string, std::string>;

    static constexpr std::array<std::uint8_t, 4> serverAddress{10, 77, 0, 53};
    static constexpr std::uint16_t serverPort = 53;
    static constexpr std::uint32_t answerTTL = 60;

    // The reply message to one query, or nothing when the query is to be ignored.
    static std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> query, const Table& table);
    // The reply packet to a packet sent to the DNS server, or nothing.
    static std::optional<std::vector<std::uint8_t>> handle(std::span<const std::uint8_t> packet, const Table& table);
};

}  // namespace qm::mesh
