#include "kit/router/port_mapping.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/bytes/byte_order.h"
#include "platform/crypto/crypto.h"
#include "platform/portmap_wire/portmap_wire.h"

namespace qm::reach {
namespace {

MappingFailure fromExchange(const ExchangeFailure& failure) {
    if (failure.kind == ExchangeFailure::Kind::timeout) return PortMappingError::timeout();
    return failure.error;
}

}  // namespace

std::optional<PortMapping::Method> PortMapping::methodFromText(std::string_view text) {
    if (text == "natPMP") return Method::natPMP;
    if (text == "upnp") return Method::upnp;
    return std::nullopt;
}

std::string_view PortMapping::methodText(Method method) { return method == Method::natPMP ? "natPMP" : "upnp"; }

std::array<std::uint8_t, 12> NATPMP::mapRequest(bool tcp, std::uint16_t internalPort, std::uint16_t suggestedExternal,
                                                std::uint32_t lifetime) {
    return portmap_wire::natpmpMapRequest(tcp, internalPort, suggestedExternal, lifetime);
}

Expected<std::string, PortMappingError> NATPMP::parseExternalAddress(std::span<const std::uint8_t> a) {
    if (a.size() < 12 || a[0] != 0 || a[1] != 128) return unexpected(PortMappingError::malformed());
    if (const auto result = bytes::be16(&a[2]); result != 0) return unexpected(PortMappingError::refused(result));
    return std::to_string(a[8]) + "." + std::to_string(a[9]) + "." + std::to_string(a[10]) + "." +
           std::to_string(a[11]);
}

Expected<NATPMP::MapAnswer, PortMappingError> NATPMP::parseMapResponse(std::span<const std::uint8_t> a, bool tcp) {
    if (a.size() < 16 || a[0] != 0 || a[1] != (tcp ? 130 : 129)) return unexpected(PortMappingError::malformed());
    if (const auto result = bytes::be16(&a[2]); result != 0) return unexpected(PortMappingError::refused(result));
    return MapAnswer{bytes::be16(&a[8]), bytes::be16(&a[10]), bytes::be32(&a[12])};
}

MappingResult<Bytes> NATPMP::exchange(std::string_view gateway, std::uint16_t gatewayPort,
                                      std::span<const std::uint8_t> request, double timeout) {
    auto answer = udpExchange(gateway, gatewayPort, request, timeout);
    if (!answer) return unexpected(fromExchange(answer.error()));
    return std::move(*answer);
}

namespace {

MappingResult<PortMapping> mapWith(bool tcp, std::optional<std::string> externalAddress, std::string_view gateway,
                                   std::uint16_t gatewayPort, std::uint16_t internalPort, std::uint32_t lifetime,
                                   double timeout) {
    const auto request = NATPMP::mapRequest(tcp, internalPort, internalPort, lifetime);
    auto answer = NATPMP::exchange(gateway, gatewayPort, request, timeout);
    if (!answer) return unexpected(answer.error());
    auto parsed = NATPMP::parseMapResponse(*answer, tcp);
    if (!parsed) return unexpected(MappingFailure(parsed.error()));
    return PortMapping{PortMapping::Method::natPMP, std::move(externalAddress), parsed->externalPort,
                       parsed->internalPort, parsed->lifetime};
}

}  // namespace

MappingResult<PortMapping> NATPMP::mapUDP(std::string_view gateway, std::uint16_t gatewayPort,
                                          std::uint16_t internalPort, std::uint32_t lifetime, double timeout) {
    return mapWith(false, std::nullopt, gateway, gatewayPort, internalPort, lifetime, timeout);
}

MappingResult<PortMapping> NATPMP::mapTCP(std::string_view gateway, std::uint16_t gatewayPort,
                                          std::uint16_t internalPort, std::uint32_t lifetime, double timeout) {
    std::optional<std::string> external;
    if (auto answer = exchange(gateway, gatewayPort, externalAddressRequest(), timeout)) {
        if (auto address = parseExternalAddress(*answer)) external = std::move(*address);
    }
    return mapWith(true, std::move(external), gateway, gatewayPort, internalPort, lifetime, timeout);
}

std::optional<PCP::Proto> PCP::protoFromNumber(int number) {
    if (number == 6) return Proto::tcp;
    if (number == 17) return Proto::udp;
    return std::nullopt;
}

std::optional<std::array<std::uint8_t, 60>> PCP::mapRequest(std::string_view client, Proto proto,
                                                            std::uint16_t internalPort, std::uint32_t lifetime,
                                                            std::span<const std::uint8_t> nonce) {
    if (nonce.size() != 12) return std::nullopt;
    const std::string address(client.substr(0, client.find('%')));
    if (address.find('\0') != std::string::npos) return std::nullopt;
    portmap_wire::PcpMap m;
    if (address.find(':') != std::string::npos) {
        if (::inet_pton(AF_INET6, address.c_str(), m.client.data()) != 1) return std::nullopt;
    } else {
        std::array<std::uint8_t, 4> v4{};
        if (::inet_pton(AF_INET, address.c_str(), v4.data()) != 1) return std::nullopt;
        m.client = portmap_wire::ipv4Mapped(v4);
    }
    m.lifetime = lifetime;
    std::copy(nonce.begin(), nonce.end(), m.nonce.begin());
    m.protocol = static_cast<std::uint8_t>(proto);
    m.internalPort = internalPort;
    m.suggestedExternalPort = internalPort;
    return portmap_wire::pcpMapRequest(m);
}

std::optional<PCP::MapResponse> PCP::parseMapResponse(std::span<const std::uint8_t> a,
                                                      std::span<const std::uint8_t> nonce) {
    if (a.size() < 60 || a[0] != 2 || a[1] != 129) return std::nullopt;
    if (nonce.size() != 12 || !std::equal(nonce.begin(), nonce.end(), a.begin() + 24)) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &a[44], text, sizeof text) == nullptr) return std::nullopt;
    return MapResponse{a[3], bytes::be32(&a[4]), bytes::be16(&a[42]), text};
}

MappingResult<PCP::MapResponse> PCP::map(std::string_view server, std::string_view client, Proto proto,
                                         std::uint16_t internalPort, std::uint32_t lifetime, double timeout,
                                         std::optional<Nonce> nonce) {
    if (!nonce) {
        nonce.emplace();
        crypto::random_bytes(*nonce);
    }
    const auto request = mapRequest(client, proto, internalPort, lifetime, *nonce);
    if (!request) return unexpected(MappingFailure(PortMappingError::notSupported()));
    auto answer = NATPMP::exchange(server, port, *request, timeout);
    if (!answer) return unexpected(answer.error());
    auto response = parseMapResponse(*answer, *nonce);
    if (!response) return unexpected(MappingFailure(PortMappingError::notSupported()));
    if (!response->succeeded()) return unexpected(MappingFailure(PortMappingError::refused(response->resultCode)));
    return std::move(*response);
}

}  // namespace qm::reach
