/*
 * Asks a STUN server under which address and port it sees this host. query sends a binding request
 * with a fresh random transaction id through udpExchange and gives the answer to parseResponse,
 * which accepts it only if it repeats that id. The parser walks the attributes, returns the first
 * usable XOR-masked address and falls back to a plain one.
 */
#include "kit/stun/stun.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "kit/router/udp_exchange.h"
#include "platform/bytes/byte_order.h"
#include "platform/crypto/crypto.h"
#include "platform/stun_wire/stun_wire.h"

namespace qm::reach {

std::vector<STUN::Server> STUN::publicServers(std::string_view first, std::string_view second) {
    // The ports belong to the positions: a host given as first is asked on 3478, one given as
    // second on 19302.
    return {{std::string(first.empty() ? defaultFirstServer : first), 3478},
            {std::string(second.empty() ? defaultSecondServer : second), 19302}};
}

std::string STUN::Address::description() const {
    // An IPv6 host needs brackets to set its colons apart from the port's: "::1" with port 80
    // becomes "[::1]:80".
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

std::array<std::uint8_t, 20> STUN::bindingRequest(const TransactionID& transactionID) {
    return stun_wire::bindingRequest(transactionID);
}

Expected<STUN::Address, STUN::STUNError> STUN::parseResponse(std::span<const std::uint8_t> a,
                                                              const TransactionID& transactionID) {
    const std::size_t n = a.size();
    // The size test comes first because the others read the 20-byte header, whose last 12 bytes
    // are the transaction id.
    if (n < 20 || a[0] != 0x01 || a[1] != 0x01 || !std::equal(transactionID.begin(), transactionID.end(), a.begin() + 8))
        return unexpected(STUNError::malformed);
    const std::size_t length = bytes::be16(&a[2]);
    if (n < length + 20) return unexpected(STUNError::malformed);
    if (length < 4) return unexpected(STUNError::noAddress);

    std::optional<Address> fallback;
    std::size_t offset = 20;
    while (offset + 4 <= length + 20) {
        const std::uint16_t type = bytes::be16(&a[offset]);
        const std::size_t valueLength = bytes::be16(&a[offset + 2]);
        // Checked against the real datagram size before any of the value is read.
        if (n < offset + 4 + valueLength) return unexpected(STUNError::malformed);
        const bool xored = type == 0x0020;
        // The value holds a reserved byte, the family, two port bytes and the address, so IPv4
        // needs 8 bytes and IPv6 needs 20.
        if ((xored || type == 0x0001) && valueLength >= 8) {
            const std::uint8_t family = a[offset + 5];
            std::optional<std::string> host;
            if (family == 1) {
                std::uint8_t ip[4];
                for (int i = 0; i < 4; ++i)
                    ip[i] = a[offset + 8 + i] ^ (xored ? stun_wire::magicCookieBytes[i] : 0);
                host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                       std::to_string(ip[3]);
            } else if (family == 2 && valueLength >= 20) {
                std::uint8_t ip[16];
                for (int i = 0; i < 16; ++i) {
                    // The IPv6 mask is the 4 cookie bytes followed by the 12 id bytes: byte 4 uses
                    // id byte 0, byte 15 uses id byte 11.
                    const std::uint8_t key = i < 4 ? stun_wire::magicCookieBytes[i] : transactionID[i - 4];
                    ip[i] = a[offset + 8 + i] ^ (xored ? key : 0);
                }
                std::string text;
                // Zero groups are not shortened: the loopback address reads 0:0:0:0:0:0:0:1.
                for (int g = 0; g < 8; ++g) {
                    char group[8];
                    std::snprintf(group, sizeof group, "%x", bytes::be16(&ip[g * 2]));
                    if (g) text += ":";
                    text += group;
                }
                host = text;
            }
            if (host) {
                std::uint16_t port = bytes::be16(&a[offset + 6]);
                // A masked 0xE242 gives 0xC350, port 50000.
                if (xored) port ^= 0x2112;
                // Preferred because some NATs rewrite plain addresses inside packets. A plain one
                // is only kept while the walk goes on.
                if (xored) return Address{*host, port};
                fallback = Address{*host, port};
            }
        }
        // Values are padded to four bytes: a length of 5 moves on by 4 + 8 = 12.
        offset += 4 + ((valueLength + 3) / 4) * 4;
    }
    if (fallback) return *fallback;
    return unexpected(STUNError::noAddress);
}

Expected<STUN::Address, STUN::Failure> STUN::query(std::string_view host, std::uint16_t port, double timeout) {
    TransactionID id{};
    crypto::random_bytes(id);
    const auto request = bindingRequest(id);
    auto answer = udpExchange(host, port, request, timeout);
    if (!answer) {
        // Only a timeout becomes a STUN error; other exchange failures pass on their own error.
        if (answer.error().kind == ExchangeFailure::Kind::timeout) return unexpected(Failure(STUNError::timeout));
        return unexpected(Failure(answer.error().error));
    }
    auto address = parseResponse(*answer, id);
    if (!address) return unexpected(Failure(address.error()));
    return std::move(*address);
}

}  // namespace qm::reach
