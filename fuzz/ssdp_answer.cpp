// An answer to the host's SSDP search, from anyone on the local network: the LOCATION reader,
// the check that only the gateway's own answer is believed, and the URL reader it relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/router/gateway_control.h"
#include "kit/router/upnp_igd.h"

using namespace qm::reach;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = UPnPIGD::location(text)) {
        // What a URL writes, it must read back as the same URL.
        auto again = HttpURL::parse(url->text());
        if (!again || !(*again == *url)) std::abort();
        (void)url->resolve(text.substr(0, 64));
    }
    if (auto accepted = GatewayControl::acceptSearchAnswer(text, "10.55.0.1", "10.55.0.1")) {
        if (accepted->scheme != "http" || accepted->host != "10.55.0.1") std::abort();
    }
    return 0;
}
