// The texts of a UPnP Internet Gateway Device client: the SSDP search, the reading of a search
// answer and of a device description, the SOAP requests for port mappings and IPv6 pinholes,
// and the reading of single values from their answers. Pure functions that never fail loudly:
// unusable input gives nothing. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/router/http_url.h"

namespace qm::reach {

struct UPnPIGD {
    static constexpr std::string_view searchTarget = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    static constexpr std::string_view ipv6FirewallService = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
    // The WAN connection services, most preferred first.
    static constexpr std::string_view connectionServices[] = {
        "urn:schemas-upnp-org:service:WANIPConnection:2",
        "urn:schemas-upnp-org:service:WANIPConnection:1",
        "urn:schemas-upnp-org:service:WANPPPConnection:1",
    };

    using Arguments = std::vector<std::pair<std::string, std::string>>;

    // An HTTP POST of a SOAP envelope, sent within 3 s.
    struct SoapRequest {
        HttpURL url;
        std::string serviceType;
        std::string action;
        std::string soapAction;   // the header's value, quotes included
        std::string contentType;  // text/xml; charset="utf-8"
        std::string body;
        friend bool operator==(const SoapRequest&, const SoapRequest&) = default;
    };

    struct ControlURL {
        std::string serviceType;
        HttpURL url;
        friend bool operator==(const ControlURL&, const ControlURL&) = default;
    };

    // The M-SEARCH datagram: six CR LF ended lines, 137 bytes.
    static std::string searchMessage();
    // The URL of the answer's first LOCATION header (name matched without regard to case).
    static std::optional<HttpURL> location(std::string_view ssdpAnswer);
    // The first WAN connection service, in the order of preference, with a usable control URL.
    static std::optional<ControlURL> controlURL(std::string_view description, const HttpURL& base);
    static std::optional<HttpURL> firewallControlURL(std::string_view description, const HttpURL& base);
    static SoapRequest soapRequest(const HttpURL& control, std::string_view service, std::string_view action,
                                   const Arguments& arguments);
    static Arguments addPortMappingArguments(std::uint16_t externalPort, std::string_view internalClient,
                                             std::uint16_t internalPort, std::uint32_t lifetime,
                                             std::string_view description, bool udp);
    static Arguments addPinholeArguments(std::string_view client, std::uint16_t port, int protocolNumber,
                                         std::uint32_t leaseSeconds);
    // The text between the first <name> and the first </name> of the whole text, unchanged;
    // nothing when either is missing or the closing one comes first.
    static std::optional<std::string> value(std::string_view name, std::string_view text);
};

}  // namespace qm::reach
