// Whether a new link may be held: the relay is not stopping, within its memory budget and its
// most links, and the client's address within its own limits.
#include "relay/server/arrival.h"

namespace qm::relay {

bool Arrival::admit_link(const AddressKey& address) {
    Shared& shared = shard_.shared;
    if (shared.stopping) {
        shared.note(Event::stopping);
        refuse(http::status::service_unavailable, "The relay is stopping.");
        return false;
    }
    if (shared.over_budget()) {
        shared.note(Event::over_budget);
        refuse(http::status::service_unavailable, "The relay is busy.");
        return false;
    }
    if (shared.reserved.load() >= shared.settings.max_links) {
        shared.note(Event::full);
        refuse(http::status::service_unavailable, "The relay is full.");
        return false;
    }
    switch (shared.limits.admit(address, Clock::now())) {
        case Admission::too_fast:
            shared.note(Event::address_rate);
            refuse(http::status::too_many_requests, "Too many upgrades from this address.");
            return false;
        case Admission::too_many_links:
            shared.note(Event::address_links);
            refuse(http::status::too_many_requests, "Too many links from this address.");
            return false;
        case Admission::allowed:
            break;
    }
    ++shared.reserved;
    return true;
}

}  // namespace qm::relay
