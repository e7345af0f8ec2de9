// What the network service reads from the daemon's group-writable folder and from other
// devices: "status.json", the previous "knocks.json", knock and endpoint addresses, computer
// cards and typed access rules. The first byte picks the reader; none may fault, and what they
// accept must keep its own rules.
#include "host/network/network_service/daemon_status.h"
#include "kit/mesh/access_rules.h"
#include "kit/mesh/callable_address.h"
#include "kit/mesh/mac_card.h"
#include "kit/mesh/service_knocks.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        if (const auto status = host::DaemonStatus::decode(text)) {
            // What decodes encodes again and reads back the same.
            const auto bytes = coding::encode(*status);
            if (!bytes) std::abort();
            const auto again = host::DaemonStatus::decode(std::string(bytes->begin(), bytes->end()));
            if (!again || !(*again == *status)) std::abort();
        }
        break;
    }
    case 1: {
        const auto now = coding::Date::fromUnixSeconds(1'800'000'000);
        const auto written = mesh::ServiceKnocks::adding({"192.168.1.2:47200"}, coding::Bytes(32, 1), now, text, now);
        if (!written || !mesh::ServiceKnocks::adding({}, coding::Bytes(32, 2), now, *written, now)) std::abort();
        break;
    }
    case 2: {
        if (const auto canonical = mesh::CallableAddress::canonical(text)) {
            if (mesh::CallableAddress::canonical(*canonical) != canonical) std::abort();
            if (!mesh::CallableAddress::isSocketAddress(*canonical)) std::abort();
        }
        mesh::MacCard::endpoint(text);
        const auto card = mesh::MacCard::accepted({text, coding::Bytes(32, 3), true, text, std::nullopt, std::nullopt});
        if (card && (card->isLighthouse || card->candidates)) std::abort();
        break;
    }
    case 3: {
        if (const auto rules = mesh::MeshAccessRules::parse(text)) {
            for (const auto& rule : *rules)
                if (mesh::MeshAccessRules::normalize(rule) != rule) std::abort();
            mesh::MeshAccessRules::summary(*rules);
        }
        mesh::MeshAccessRules::summary({text});
        break;
    }
    }
    return 0;
}
