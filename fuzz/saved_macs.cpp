// Saved Macs as a client reads them from storage, the shared records beside them, granted-Mac
// records turned into saved Macs, and the grant courier's saved state. A stored list must write
// back with its unreadable entries and read again to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/files/saved_mac.h"
#include "kit/files/shared_defaults.h"
#include "kit/grants/grant_courier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const coding::ByteView input(data, size);

    const auto stored = files::StoredMacs::read(input);
    const auto written = stored.encoded(stored.macs);
    if (!written) std::abort();
    const auto again = files::StoredMacs::read(*written);
    if (again.macs.size() != stored.macs.size() || again.unreadable != stored.unreadable) std::abort();
    for (std::size_t i = 0; i < stored.macs.size(); ++i) {
        if (!(again.macs[i] == stored.macs[i])) std::abort();
        (void)stored.macs[i].connectionCandidates();
    }

    (void)coding::decode<files::SharedMacList>(input);
    (void)coding::decode<files::LastCommandResult>(input);

    if (auto granted = coding::decode<grants::GrantedMac>(input)) {
        (void)granted->isValid();
        const auto mac = files::SavedMac::fromGranted(*granted, coding::Uuid{});
        const auto refreshed = mac.refreshed(*granted);
        if (refreshed.remoteEndpoints && refreshed.remoteEndpoints->size() > files::SavedMac::maxRemoteEndpoints &&
            refreshed.remoteEndpoints->size() > mac.remoteEndpoints->size())
            std::abort();
    }

    if (auto saved = coding::decode<grants::GrantCourier::Saved>(input)) {
        auto json = coding::encode(*saved);
        if (!json) std::abort();
        auto back = coding::decode<grants::GrantCourier::Saved>(*json);
        if (!back || !(*back == *saved)) std::abort();
    }
    return 0;
}
