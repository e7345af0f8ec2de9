// Router port mapping with NAT-PMP (RFC 6886) and PCP MAP (RFC 6887): the mapping a router
// granted, the errors every router client shares, the messages and their readers, and the one-
// exchange operations towards the gateway's UDP 5351. The clients keep no state between calls,
// retry nothing and renew nothing: the caller decides. Builders and readers are pure; the
// operations block for at most their time limits (two for mapTCP). Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/router/udp_exchange.h"

namespace qm::reach {

using Bytes = std::vector<std::uint8_t>;

struct PortMapping {
    enum class Method { natPMP, upnp };

    Method method = Method::natPMP;
    std::optional<std::string> externalAddress;
    std::uint16_t externalPort = 0;
    std::uint16_t internalPort = 0;
    std::uint32_t lifetime = 0;

    static std::optional<Method> methodFromText(std::string_view text);
    static std::string_view methodText(Method method);
    friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

struct PortMappingError {
    enum class Kind { refused, noGateway, timeout, malformed, notSupported };
    Kind kind = Kind::malformed;
    int code = 0;  // refused only: the router's result code (or an HTTP status)

    static PortMappingError refused(int code) { return {Kind::refused, code}; }
    static PortMappingError noGateway() { return {Kind::noGateway, 0}; }
    static PortMappingError timeout() { return {Kind::timeout, 0}; }
    static PortMappingError malformed() { return {Kind::malformed, 0}; }
    static PortMappingError notSupported() { return {Kind::notSupported, 0}; }
    friend bool operator==(const PortMappingError&, const PortMappingError&) = default;
};

// A router step's failure: one of the cases above, or the system's network error unchanged.
using MappingFailure = std::variant<PortMappingError, std::error_code>;
template <class T>
using MappingResult = Expected<T, MappingFailure>;

struct NATPMP {
    static constexpr std::uint16_t port = 5351;

    struct MapAnswer {
        std::uint16_t internalPort = 0;
        std::uint16_t externalPort = 0;
        std::uint32_t lifetime = 0;
        friend bool operator==(const MapAnswer&, const MapAnswer&) = default;
    };

    static std::array<std::uint8_t, 2> externalAddressRequest() { return {0, 0}; }
    static std::array<std::uint8_t, 12> mapRequest(bool tcp, std::uint16_t internalPort,
                                                   std::uint16_t suggestedExternal, std::uint32_t lifetime);
    static Expected<std::string, PortMappingError> parseExternalAddress(std::span<const std::uint8_t> answer);
    static Expected<MapAnswer, PortMappingError> parseMapResponse(std::span<const std::uint8_t> answer, bool tcp);

    // One datagram out, the first answer back; timeout when none came within `timeout` seconds.
    static MappingResult<Bytes> exchange(std::string_view gateway, std::uint16_t gatewayPort,
                                         std::span<const std::uint8_t> request, double timeout);
    static MappingResult<PortMapping> mapUDP(std::string_view gateway, std::uint16_t gatewayPort,
                                             std::uint16_t internalPort, std::uint32_t lifetime, double timeout);
    // Learns the external address first; a failure there leaves it absent and goes on.
    static MappingResult<PortMapping> mapTCP(std::string_view gateway, std::uint16_t gatewayPort,
                                             std::uint16_t internalPort, std::uint32_t lifetime, double timeout);
};

struct PCP {
    static constexpr std::uint16_t port = 5351;
    using Nonce = std::array<std::uint8_t, 12>;

    enum class Proto : std::uint8_t { tcp = 6, udp = 17 };
    static std::optional<Proto> protoFromNumber(int number);

    struct MapResponse {
        std::uint8_t resultCode = 0;
        std::uint32_t lifetime = 0;
        std::uint16_t externalPort = 0;
        std::string externalAddress;
        bool succeeded() const { return resultCode == 0; }
        friend bool operator==(const MapResponse&, const MapResponse&) = default;
    };

    // Nothing when the nonce is not 12 bytes or the client text is no address of the form its
    // colons choose ("%zone" dropped first).
    static std::optional<std::array<std::uint8_t, 60>> mapRequest(std::string_view client, Proto proto,
                                                                  std::uint16_t internalPort, std::uint32_t lifetime,
                                                                  std::span<const std::uint8_t> nonce);
    static std::optional<MapResponse> parseMapResponse(std::span<const std::uint8_t> answer,
                                                       std::span<const std::uint8_t> nonce);
    // A fresh random nonce when none is given.
    static MappingResult<MapResponse> map(std::string_view server, std::string_view client, Proto proto,
                                          std::uint16_t internalPort, std::uint32_t lifetime, double timeout,
                                          std::optional<Nonce> nonce = std::nullopt);
};

}  // namespace qm::reach
