// A router's HTTP answer to a SOAP action, as the bytes arrive (split where the first byte
// says): the response reader with its body limit, then the values read from the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/router/gateway_control.h"
#include "kit/router/router_http.h"
#include "kit/router/upnp_igd.h"

using namespace qm::reach;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t split = data[0] % (size + 1);
    const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    HttpResponseReader reader(GatewayControl::soapLimit);
    auto step = reader.feed(wire.substr(0, split));
    if (step == HttpResponseReader::Step::more) step = reader.feed(wire.substr(std::min(split, wire.size())));
    if (step == HttpResponseReader::Step::more) step = reader.finish();
    std::string body(wire);
    if (step == HttpResponseReader::Step::done) {
        body = reader.take().body;
        if (body.size() > GatewayControl::soapLimit) std::abort();
    }
    if (auto address = GatewayControl::externalAddress(body); address && address->size() > 15) std::abort();
    (void)GatewayControl::uniqueID(body);
    (void)UPnPIGD::value("NewExternalIPAddress", body);
    return 0;
}
