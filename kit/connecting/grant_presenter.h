// Hands the grant texts a device carries for a Mac to that Mac: for each grant (at most
// GrantedMac::maxGrants) a new secure channel as an invite-admission client to one of the Mac's
// endpoints, a check that the Mac proves the expected signing key, the grant in one
// presentGrant message, and the Mac's answer, all within one time limit per attempt. Once an
// endpoint answers, the remaining grants go only there. Blocks the calling thread (not the
// channel runtime's); keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/channel/device_identity.h"
#include "kit/connecting/multi_path_connector.h"

namespace qm::grants {

struct GrantPresenter {
    using Seconds = std::chrono::duration<double>;

    // True when the Mac accepted at least one grant. Never fails: an unreachable endpoint, a
    // failed handshake, a Mac proving another key (which is sent nothing), a channel that ends
    // without an answer and the time limit all count as no answer from that endpoint. `dial`
    // empty: TCP.
    static bool present(const std::vector<std::string>& grants, const std::vector<reach::ConnectTarget>& endpoints,
                        const std::vector<std::uint8_t>& hostKey, const channel::DeviceIdentity& identity,
                        Seconds timeout, const reach::MultiPathConnector::Dial& dial = {});
};

}  // namespace qm::grants
