// A router's device description, fetched from the gateway: the control URLs of its WAN
// connection and IPv6 firewall services, which must stay on the description's host and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "kit/router/gateway_control.h"
#include "kit/router/upnp_igd.h"

using namespace qm::reach;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const HttpURL base = *HttpURL::parse("http://10.55.0.1:34800/rootDesc.xml");
    (void)UPnPIGD::controlURL(text, base);
    (void)UPnPIGD::firewallControlURL(text, base);
    auto connection = GatewayControl::connectionControl(text, base);
    for (const auto& found : {connection ? std::optional(connection->url) : std::nullopt,
                              GatewayControl::firewallControl(text, base)}) {
        if (found && (found->host != base.host || found->port != base.port || found->scheme != "http")) std::abort();
    }
    return 0;
}
