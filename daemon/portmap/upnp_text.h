// The texts of the UPnP gateway client: the SSDP search, HTTP and SOAP requests, and the
// readers of answers, descriptions and URLs. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/portmap/types.h"

namespace quillmere_net::portmap::upnp {

inline constexpr std::string_view search_message =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "\r\n";

inline constexpr std::string_view service_types[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

struct Response {
    std::uint16_t status = 0;
    std::string body;  // invalid UTF-8 replaced by U+FFFD
};

using Arguments = std::vector<std::pair<std::string, std::string>>;

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

std::optional<Response> parse_http(std::span<const std::uint8_t> bytes);
std::string description_request(const Target& target);
std::string soap(const Endpoint& address, std::string_view path, std::string_view service_type,
                 std::string_view action, const Arguments& arguments);
Arguments add_arguments(std::uint16_t external_port, const Ipv4& internal_client, std::uint16_t internal_port,
                        std::uint32_t lease_duration);
Arguments delete_arguments(std::uint16_t external_port);
std::optional<std::string> location(std::string_view text);
std::optional<Target> on_router(std::string_view url, const Ipv4& router_ip);
std::optional<Service> control(std::string_view description, const Target& base, const Ipv4& router_ip);
std::optional<Target> resolve(std::string_view url, const Target& base, const Ipv4& router_ip);
std::optional<std::string> element(std::string_view text, std::string_view name);
std::optional<std::uint32_t> error_code(std::string_view body);

}  // namespace quillmere_net::portmap::upnp
