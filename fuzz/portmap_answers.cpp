// What a router on the local network answers to port-mapping requests. NAT-PMP and PCP: the
// input's answers (each behind a 2-byte length) are handed out in turn by a stand-in exchange
// that filters them as the real one does. UPnP: the input is an HTTP answer from the router,
// whose body is read as an SSDP answer, a device description and a SOAP fault.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/portmap/exchange.h"
#include "daemon/portmap/nat_pmp.h"
#include "daemon/portmap/pcp.h"
#include "daemon/portmap/types.h"
#include "daemon/portmap/upnp_text.h"

using namespace quillmere_net::portmap;

namespace {

void upnp_texts(std::span<const std::uint8_t> bytes) {
    const Ipv4 router_ip{192, 168, 1, 1};
    auto response = upnp::parse_http(bytes);
    const std::string text = upnp::lossy_utf8(bytes);
    const std::string body = response ? response->body : text;
    if (auto url = upnp::location(text)) {
        if (auto target = upnp::on_router(*url, router_ip)) {
            if (target->address.ip != router_ip) std::abort();  // a description is only fetched from the router
            if (auto service = upnp::control(body, *target, router_ip)) {
                if (service->address.ip != router_ip) std::abort();
            }
        }
    }
    const upnp::Target base{Endpoint{router_ip, 5000}, "/rootDesc.xml"};
    if (auto service = upnp::control(body, base, router_ip)) {
        if (service->address.ip != router_ip) std::abort();
    }
    if (auto resolved = upnp::resolve(body, base, router_ip)) {
        if (resolved->address.ip != router_ip) std::abort();
    }
    (void)upnp::element(body, "NewExternalIPAddress");
    (void)upnp::error_code(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (mode % 3 == 2) {
        upnp_texts(rest);
        return 0;
    }

    std::vector<Bytes> answers;
    while (rest.size() >= 2 && answers.size() < 8) {
        std::size_t length = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
        answers.emplace_back(rest.begin() + 2, rest.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        rest = rest.subspan(2 + length);
    }
    std::size_t next = 0;
    Exchange exchange = [&](const Ipv4&, const Endpoint&, std::span<const std::uint8_t>,
                            std::span<const std::chrono::milliseconds>, const Accept& accept) -> std::optional<Bytes> {
        while (next < answers.size()) {
            const Bytes& answer = answers[next++];
            if (accept(answer)) return answer;
        }
        return std::nullopt;
    };
    Router router;
    router.gateway = Endpoint{{192, 168, 1, 1}, mode % 3 == 0 ? std::uint16_t(5351) : std::uint16_t(5351)};
    router.search = SocketAddress::of(router.gateway);
    const Endpoint local{{192, 168, 1, 20}, 41641};
    std::optional<Lease> previous;
    if (mode & 4) {
        Lease old;
        old.router = router;
        old.local = local;
        old.external = Endpoint{{203, 0, 113, 7}, 41641};
        old.lifetime = 7200;
        old.method = mode % 3 == 0 ? Method::nat_pmp : Method::pcp;
        previous = old;
    }
    StepResult step = mode % 3 == 0 ? nat_pmp::map(router, local, previous, exchange)
                                    : pcp::map(router, local, previous, exchange, pcp::Nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    if (step.lease) {
        if (step.lease->external.port == 0 || step.lease->local != local) std::abort();
        (void)step.lease->renew_after();
        if (mode % 3 == 0) nat_pmp::release(*step.lease, exchange);
        else pcp::release(*step.lease, exchange);
    }
    return 0;
}
