// The steps with which remote access asks a home router for port mappings and IPv6 pinholes over
// UPnP IGD (an SSDP search, the device description, SOAP actions), and the steps that release a
// mapping again. Every successful UPnP step hands back the ready-made request that undoes it.
//
// Only the default gateway is believed: a search answer counts when it comes from the gateway's
// address, names the gateway device type and points at an "http" description on the gateway;
// control URLs must stay on the description's host and port; no redirect is followed; bodies
// are limited. Blocking (each step lasts at most its time limits); any thread; no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kit/router/http_url.h"
#include "kit/router/port_mapping.h"
#include "kit/router/upnp_igd.h"

namespace qm::reach {

struct GatewayControl {
    static constexpr std::size_t descriptionLimit = 256 * 1024;
    static constexpr std::size_t soapLimit = 64 * 1024;
    static constexpr std::chrono::milliseconds requestLimit{3000};
    static constexpr std::string_view mappingDescription = "Quillmere";

    using Release = UPnPIGD::SoapRequest;

    // Whether one SSDP answer, from `sender`, is the gateway's own: the sender is the gateway, the
    // ST names the gateway device type, and LOCATION is an "http" URL on the gateway. Its
    // description URL then.
    static std::optional<HttpURL> acceptSearchAnswer(std::string_view answer, std::string_view sender,
                                                     std::string_view gateway);
    // One search multicast (TTL 1) to 239.255.255.250:1900; answers read for `timeoutSeconds`;
    // the first one accepted gives the description URL.
    static std::optional<HttpURL> findGateway(std::string_view gateway, int timeoutSeconds);

    // The address this machine uses towards `gateway` (the kernel's choice of source address).
    static std::optional<std::string> sourceAddressToward(std::string_view gateway);

    static MappingResult<std::pair<PortMapping, Release>> upnpMap(std::string_view gateway, std::uint16_t port,
                                                                  std::optional<std::string> client,
                                                                  std::uint32_t lifetime, bool udp);
    static MappingResult<Release> upnpPinhole(std::string_view gateway, std::string_view address, std::uint16_t port,
                                              bool udp, std::uint32_t leaseSeconds);
    // Sends a stored release; the outcome is dropped.
    static void sendRelease(const Release& release);
    // A NAT-PMP map request with lifetime 0 for the granted mapping, 2 s to answer; nothing reported.
    static void releaseNATPMP(bool udp, std::uint16_t internalPort, const PortMapping& mapping,
                              std::string_view gateway);

    // The reading of answers, apart so that they can be checked on their own.
    // The control URL of a description fetched from `base`, kept to its host and port.
    static std::optional<UPnPIGD::ControlURL> connectionControl(std::string_view description, const HttpURL& base);
    static std::optional<HttpURL> firewallControl(std::string_view description, const HttpURL& base);
    // NewExternalIPAddress when it reads as an IPv4 address.
    static std::optional<std::string> externalAddress(std::string_view soapAnswer);
    // UniqueID as a decimal 32-bit number: digits, one leading "+" allowed.
    static std::optional<std::uint32_t> uniqueID(std::string_view soapAnswer);
};

}  // namespace qm::reach
