#include "core/stun/message.h"

#include <algorithm>

#include "platform/stun_wire/stun_wire.h"
#include "platform/bytes/byte_order.h"

namespace quillmere_net::stun {
namespace {

constexpr std::uint16_t binding_request_type = 0x0001;
constexpr std::uint16_t binding_success_type = 0x0101;
constexpr std::uint16_t xor_mapped_address = 0x0020;
constexpr std::uint16_t mapped_address = 0x0001;

using qm::bytes::append16;
using qm::bytes::be16;

const std::array<std::uint8_t, 4>& cookie_bytes = qm::stun_wire::magicCookieBytes;

// The header checks every message must pass; answers the message type.
std::optional<std::uint16_t> header(std::span<const std::uint8_t> d) {
    if (d.size() < 20 || d[0] >= 64) return std::nullopt;
    if (!std::equal(cookie_bytes.begin(), cookie_bytes.end(), d.begin() + 4)) return std::nullopt;
    if (static_cast<std::size_t>(be16(d, 2)) + 20 != d.size()) return std::nullopt;
    return be16(d, 0);
}

Transaction transaction_of(std::span<const std::uint8_t> d) {
    Transaction t;
    std::copy(d.begin() + 8, d.begin() + 20, t.begin());
    return t;
}

}  // namespace

Address Address::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    Address a;
    std::copy(ip.begin(), ip.end(), a.ip.begin());
    a.port = port;
    return a;
}

std::array<std::uint8_t, 20> binding_request(const Transaction& transaction) {
    return qm::stun_wire::bindingRequest(transaction);
}

std::optional<Transaction> parse_request(std::span<const std::uint8_t> d) {
    auto type = header(d);
    if (type != binding_request_type) return std::nullopt;
    return transaction_of(d);
}

std::optional<std::pair<Transaction, Address>> parse_response(std::span<const std::uint8_t> d) {
    auto type = header(d);
    if (type != binding_success_type) return std::nullopt;
    const Transaction transaction = transaction_of(d);
    std::optional<Address> plain;
    std::size_t at = 20;
    while (at < d.size()) {
        if (d.size() - at < 4) return std::nullopt;
        const std::uint16_t kind = be16(d, at);
        const std::size_t length = be16(d, at + 2);
        const std::size_t padded = (length + 3) & ~std::size_t{3};
        if (d.size() - at - 4 < length) return std::nullopt;
        const auto value = d.subspan(at + 4, length);
        if (kind == xor_mapped_address) {
            if (value.size() < 8) return std::nullopt;
            Address a;
            a.port = static_cast<std::uint16_t>(be16(value, 2) ^ 0x2112);
            if (value[1] == 1) {
                for (std::size_t i = 0; i < 4; ++i) a.ip[i] = value[4 + i] ^ cookie_bytes[i];
            } else if (value[1] == 2 && value.size() >= 20) {
                a.v6 = true;
                for (std::size_t i = 0; i < 16; ++i)
                    a.ip[i] = value[4 + i] ^ (i < 4 ? cookie_bytes[i] : transaction[i - 4]);
            } else {
                return std::nullopt;
            }
            return std::pair{transaction, a};
        }
        if (kind == mapped_address) {
            plain.reset();
            if (value.size() >= 8 && value[1] == 1) {
                plain = Address{};
                std::copy(value.begin() + 4, value.begin() + 8, plain->ip.begin());
            } else if (value.size() >= 20 && value[1] == 2) {
                plain = Address{};
                plain->v6 = true;
                std::copy(value.begin() + 4, value.begin() + 20, plain->ip.begin());
            }
            if (plain) plain->port = be16(value, 2);
        }
        // The padding of the last attribute may run past the end; nothing follows it then.
        at += 4 + std::min(padded, d.size() - at - 4);
    }
    if (!plain) return std::nullopt;
    return std::pair{transaction, *plain};
}

std::vector<std::uint8_t> binding_response(const Transaction& transaction, const Address& observed) {
    std::vector<std::uint8_t> out;
    append16(out, binding_success_type);
    append16(out, observed.v6 ? 24 : 12);
    out.insert(out.end(), cookie_bytes.begin(), cookie_bytes.end());
    out.insert(out.end(), transaction.begin(), transaction.end());
    append16(out, xor_mapped_address);
    append16(out, observed.v6 ? 20 : 8);
    out.push_back(0);
    out.push_back(observed.v6 ? 2 : 1);
    append16(out, static_cast<std::uint16_t>(observed.port ^ 0x2112));
    const std::size_t n = observed.v6 ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(observed.ip[i] ^ (i < 4 ? cookie_bytes[i] : transaction[i - 4]));
    return out;
}

}  // namespace quillmere_net::stun
