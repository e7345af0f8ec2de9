#include "kit/router/upnp_igd.h"

#include <cctype>

#include "platform/markup_text/markup_text.h"

namespace qm::reach {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool isSpaceOrLineEnd(char c) { return isBlank(c) || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s, bool (*drop)(char)) {
    while (!s.empty() && drop(s.front())) s.remove_prefix(1);
    while (!s.empty() && drop(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<HttpURL> serviceControlURL(std::string_view description, std::string_view serviceType,
                                         const HttpURL& base) {
    const std::string marker = "<serviceType>" + std::string(serviceType) + "</serviceType>";
    const auto at = description.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view after = description.substr(at + marker.size());
    static constexpr std::string_view open = "<controlURL>", close = "</controlURL>";
    const auto start = after.find(open), end = after.find(close);
    if (start == std::string_view::npos || end == std::string_view::npos || end <= start + open.size())
        return std::nullopt;
    const auto text = trim(after.substr(start + open.size(), end - start - open.size()), isSpaceOrLineEnd);
    if (text.empty()) return std::nullopt;
    return base.resolve(text);
}

}  // namespace

std::string UPnPIGD::searchMessage() {
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 2\r\n"
           "ST: " +
           std::string(searchTarget) + "\r\n\r\n";
}

std::optional<HttpURL> UPnPIGD::location(std::string_view answer) {
    std::size_t at = 0;
    while (at <= answer.size()) {
        const auto end = answer.find("\r\n", at);
        std::string_view line = answer.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? answer.size() + 1 : end + 2;
        // Split at the first colon, empty pieces dropped: a leading colon moves the split on.
        while (!line.empty() && line.front() == ':') line.remove_prefix(1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon + 1 >= line.size()) continue;
        std::string name(trim(line.substr(0, colon), isBlank));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "location") continue;
        return HttpURL::parse(trim(line.substr(colon + 1), isBlank));
    }
    return std::nullopt;
}

std::optional<UPnPIGD::ControlURL> UPnPIGD::controlURL(std::string_view description, const HttpURL& base) {
    for (auto service : connectionServices)
        if (auto url = serviceControlURL(description, service, base)) return ControlURL{std::string(service), *url};
    return std::nullopt;
}

std::optional<HttpURL> UPnPIGD::firewallControlURL(std::string_view description, const HttpURL& base) {
    return serviceControlURL(description, ipv6FirewallService, base);
}

UPnPIGD::SoapRequest UPnPIGD::soapRequest(const HttpURL& control, std::string_view service, std::string_view action,
                                          const Arguments& arguments) {
    std::string args;
    for (const auto& [name, value] : arguments) args += "<" + name + ">" + markup_text::escaped(value) + "</" + name + ">";
    SoapRequest r;
    r.url = control;
    r.serviceType = std::string(service);
    r.action = std::string(action);
    r.body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
             std::string(action) + " xmlns:u=\"" + std::string(service) + "\">" + args + "</u:" +
             std::string(action) + "></s:Body></s:Envelope>";
    r.contentType = "text/xml; charset=\"utf-8\"";
    r.soapAction = "\"" + std::string(service) + "#" + std::string(action) + "\"";
    return r;
}

UPnPIGD::Arguments UPnPIGD::addPortMappingArguments(std::uint16_t externalPort, std::string_view internalClient,
                                                    std::uint16_t internalPort, std::uint32_t lifetime,
                                                    std::string_view description, bool udp) {
    return {{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(externalPort)},
            {"NewProtocol", udp ? "UDP" : "TCP"},
            {"NewInternalPort", std::to_string(internalPort)},
            {"NewInternalClient", std::string(internalClient)},
            {"NewEnabled", "1"},
            {"NewPortMappingDescription", std::string(description)},
            {"NewLeaseDuration", std::to_string(lifetime)}};
}

UPnPIGD::Arguments UPnPIGD::addPinholeArguments(std::string_view client, std::uint16_t port, int protocolNumber,
                                                std::uint32_t leaseSeconds) {
    return {{"RemoteHost", ""},
            {"RemotePort", "0"},
            {"InternalClient", std::string(client)},
            {"InternalPort", std::to_string(port)},
            {"Protocol", std::to_string(protocolNumber)},
            {"LeaseTime", std::to_string(leaseSeconds)}};
}

std::optional<std::string> UPnPIGD::value(std::string_view name, std::string_view text) {
    const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
    const auto start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = text.find(close);
    if (end == std::string_view::npos || end < start + open.size()) return std::nullopt;
    return std::string(text.substr(start + open.size(), end - start - open.size()));
}

}  // namespace qm::reach
