// What a relay answers to a read of an invite's knock routes: JSON null or two lists of
// "host:port" texts. Whatever comes back, every route kept is a literal address with a port
// of at least 1024 that may be probed, and neither list holds more than 8 of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/mesh/callable_address.h"
#include "kit/relay/invite_rendezvous.h"

using qm::relay::InviteRendezvous;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto read = InviteRendezvous::parseRoutes(body);
    if (read.error) {
        check(!read.routes);
        return 0;
    }
    if (!read.routes) return 0;
    for (const auto* list : {&read.routes->enrollment, &read.routes->desktop}) {
        check(list->size() <= 8);
        for (const auto& route : *list) check(qm::mesh::CallableAddress::canonical(route) == route);
    }
    return 0;
}
