#include "kit/router/gateway_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "kit/router/router_http.h"
#include "kit/router/socket_fd.h"
#include "kit/text/text_rules.h"

namespace qm::reach {
namespace {

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// The value of the first header line named `name` (without regard to case).
std::optional<std::string> header(std::string_view answer, std::string_view name) {
    std::size_t at = 0;
    while (at < answer.size()) {
        const auto end = answer.find("\r\n", at);
        const auto line = answer.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? answer.size() : end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = trimmed(line.substr(0, colon));
        if (key.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return trimmed(line.substr(colon + 1));
    }
    return std::nullopt;
}

bool isIPv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return false;
    const std::string s(text);
    in_addr a{};
    // inet_pton reads exactly four decimal numbers 0-255 with no signs.
    return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool sameAddress(std::string_view a, std::string_view b) {
    in_addr x{}, y{};
    const std::string sa(a), sb(b);
    return ::inet_pton(AF_INET, sa.c_str(), &x) == 1 && ::inet_pton(AF_INET, sb.c_str(), &y) == 1 &&
           x.s_addr == y.s_addr;
}

// Text as the router sent it, each invalid sequence replaced.
std::string lossyUTF8(const std::string& bytes) { return text::repairedUtf8(bytes); }

Expected<HttpAnswer, std::error_code> post(const UPnPIGD::SoapRequest& r) {
    HttpRequest request;
    request.method = "POST";
    request.url = r.url;
    request.headers = {{"Content-Type", r.contentType}, {"SOAPAction", r.soapAction}};
    request.body = r.body;
    return httpExchange(request, GatewayControl::soapLimit, GatewayControl::requestLimit);
}

// The description of the gateway's device: its URL and text.
MappingResult<std::pair<HttpURL, std::string>> description(std::string_view gateway) {
    auto url = GatewayControl::findGateway(gateway, 2);
    if (!url) return unexpected(MappingFailure(PortMappingError::notSupported()));
    HttpRequest get;
    get.url = *url;
    auto answer = httpExchange(get, GatewayControl::descriptionLimit, GatewayControl::requestLimit);
    if (!answer) return unexpected(MappingFailure(answer.error()));
    return std::pair{*url, lossyUTF8(answer->body)};
}

MappingFailure failureOf(const std::error_code& error) {
    if (error == HttpFailure::notHttp) return PortMappingError::refused(0);
    return error;
}

}  // namespace

std::optional<HttpURL> GatewayControl::acceptSearchAnswer(std::string_view answer, std::string_view sender,
                                                          std::string_view gateway) {
    if (!sameAddress(sender, gateway)) return std::nullopt;
    const auto st = header(answer, "ST");
    if (!st || *st != UPnPIGD::searchTarget) return std::nullopt;
    auto url = UPnPIGD::location(answer);
    if (!url || url->scheme != "http" || !sameAddress(url->host, gateway)) return std::nullopt;
    return url;
}

std::optional<HttpURL> GatewayControl::findGateway(std::string_view gateway, int timeoutSeconds) {
    if (!isIPv4(gateway)) return std::nullopt;
    SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    const int ttl = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    ::inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    const auto message = UPnPIGD::searchMessage();
    const auto search = [&] {
        (void)::sendto(fd.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    // A multicast search and its answer are single datagrams: the search goes out again every
    // half second, at most three times, in case one of them was lost.
    constexpr auto resendEvery = std::chrono::milliseconds(500);
    int searches = 1;
    search();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    auto nextSearch = std::chrono::steady_clock::now() + resendEvery;
    char buffer[2048];
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        if (searches < 3 && now >= nextSearch) {
            search();
            ++searches;
            nextSearch += resendEvery;
        }
        const auto wakeAt = searches < 3 ? std::min(deadline, nextSearch) : deadline;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) continue;
        char sender[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        const std::string text = lossyUTF8(std::string(buffer, static_cast<std::size_t>(n)));
        if (auto url = acceptSearchAnswer(text, sender, gateway)) return url;
    }
}

std::optional<std::string> GatewayControl::sourceAddressToward(std::string_view gateway) {
    in_addr target{};
    const std::string g(gateway);
    if (::inet_pton(AF_INET, g.c_str(), &target) != 1) return std::nullopt;
    SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    to.sin_addr = target;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    if (local.sin_addr.s_addr == 0) return std::nullopt;
    return std::string(text);
}

std::optional<UPnPIGD::ControlURL> GatewayControl::connectionControl(std::string_view description,
                                                                     const HttpURL& base) {
    auto control = UPnPIGD::controlURL(description, base);
    if (!control || control->url.scheme != "http" || control->url.host != base.host || control->url.port != base.port)
        return std::nullopt;
    return control;
}

std::optional<HttpURL> GatewayControl::firewallControl(std::string_view description, const HttpURL& base) {
    auto url = UPnPIGD::firewallControlURL(description, base);
    if (!url || url->scheme != "http" || url->host != base.host || url->port != base.port) return std::nullopt;
    return url;
}

std::optional<std::string> GatewayControl::externalAddress(std::string_view soapAnswer) {
    auto value = UPnPIGD::value("NewExternalIPAddress", soapAnswer);
    if (!value || !isIPv4(*value)) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> GatewayControl::uniqueID(std::string_view soapAnswer) {
    auto value = UPnPIGD::value("UniqueID", soapAnswer);
    if (!value) return std::nullopt;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
        if (number > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

MappingResult<std::pair<PortMapping, GatewayControl::Release>> GatewayControl::upnpMap(
    std::string_view gateway, std::uint16_t port, std::optional<std::string> client, std::uint32_t lifetime,
    bool udp) {
    if (!client) return unexpected(MappingFailure(PortMappingError::notSupported()));
    auto found = description(gateway);
    if (!found) return unexpected(found.error());
    auto control = connectionControl(found->second, found->first);
    if (!control) return unexpected(MappingFailure(PortMappingError::notSupported()));

    const auto add = UPnPIGD::soapRequest(
        control->url, control->serviceType, "AddPortMapping",
        UPnPIGD::addPortMappingArguments(port, *client, port, lifetime, mappingDescription, udp));
    auto added = post(add);
    if (!added) return unexpected(failureOf(added.error()));
    if (added->status != 200) return unexpected(MappingFailure(PortMappingError::refused(static_cast<int>(added->status))));

    std::optional<std::string> external;
    if (auto answer = post(UPnPIGD::soapRequest(control->url, control->serviceType, "GetExternalIPAddress", {})))
        external = externalAddress(lossyUTF8(answer->body));

    auto release = UPnPIGD::soapRequest(
        control->url, control->serviceType, "DeletePortMapping",
        {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", udp ? "UDP" : "TCP"}});
    return std::pair{PortMapping{PortMapping::Method::upnp, std::move(external), port, port, lifetime}, std::move(release)};
}

MappingResult<GatewayControl::Release> GatewayControl::upnpPinhole(std::string_view gateway, std::string_view address,
                                                                   std::uint16_t port, bool udp,
                                                                   std::uint32_t leaseSeconds) {
    auto found = description(gateway);
    if (!found) return unexpected(found.error());
    auto control = firewallControl(found->second, found->first);
    if (!control) return unexpected(MappingFailure(PortMappingError::notSupported()));
    auto added = post(UPnPIGD::soapRequest(*control, UPnPIGD::ipv6FirewallService, "AddPinhole",
                                           UPnPIGD::addPinholeArguments(address, port, udp ? 17 : 6, leaseSeconds)));
    if (!added) return unexpected(failureOf(added.error()));
    if (added->status != 200) return unexpected(MappingFailure(PortMappingError::refused(static_cast<int>(added->status))));
    auto id = uniqueID(lossyUTF8(added->body));
    if (!id) return unexpected(MappingFailure(PortMappingError::malformed()));
    return UPnPIGD::soapRequest(*control, UPnPIGD::ipv6FirewallService, "DeletePinhole",
                                {{"UniqueID", std::to_string(*id)}});
}

void GatewayControl::sendRelease(const Release& release) { (void)post(release); }

void GatewayControl::releaseNATPMP(bool udp, std::uint16_t internalPort, const PortMapping& mapping,
                                   std::string_view gateway) {
    const auto request = NATPMP::mapRequest(!udp, internalPort, mapping.externalPort, 0);
    (void)NATPMP::exchange(gateway, NATPMP::port, request, 2.0);
}

}  // namespace qm::reach
