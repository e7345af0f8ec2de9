// The host's STUN client: one Binding request over UDP (RFC 5389, no retransmissions) that learns
// the address and port at which a server sees this machine. The message and its reader are pure;
// `query` blocks for at most its time limit. Any thread; queries share nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "kit/coding/expected.h"

namespace qm::reach {

struct STUN {
    static constexpr std::uint32_t magicCookie = 0x2112A442;
    using TransactionID = std::array<std::uint8_t, 12>;

    struct Server {
        std::string host;
        std::uint16_t port = 0;
        friend bool operator==(const Server&, const Server&) = default;
    };
    // The settings that name the two public servers; the ports and the order are fixed.
    static constexpr std::string_view firstServerSetting = "stunServer3478";
    static constexpr std::string_view secondServerSetting = "stunServer19302";
    static constexpr std::string_view defaultFirstServer = "stun.quillmere.app";
    static constexpr std::string_view defaultSecondServer = "stun2.quillmere.app";
    // The server on 3478, then the one on 19302, with the given host names (empty: the defaults).
    static std::vector<Server> publicServers(std::string_view first = {}, std::string_view second = {});

    struct Address {
        std::string host;  // dotted IPv4, or eight uncompressed hexadecimal groups
        std::uint16_t port = 0;
        std::string description() const;
        friend bool operator==(const Address&, const Address&) = default;
    };

    enum class STUNError { malformed, timeout, noAddress };
    using Failure = std::variant<STUNError, std::error_code>;

    static std::array<std::uint8_t, 20> bindingRequest(const TransactionID& transactionID);
    static Expected<Address, STUNError> parseResponse(std::span<const std::uint8_t> answer,
                                                      const TransactionID& transactionID);
    static Expected<Address, Failure> query(std::string_view host, std::uint16_t port, double timeout);
};

}  // namespace qm::reach
