// Files this computer sends to phones, as the services hold them: the outgoing transfers and
// the hand-in every way of sending files goes through. The program gives the hand-in its
// dialogs and the transfers their failure alert; the files service hands them the phones'
// answers and the ends of sessions.
#pragma once

#include <memory>

namespace qm::transfers {
class OutgoingTransfers;
class HandIn;
struct FileReceivingPhone;
}  // namespace qm::transfers
namespace qm::host::server {
struct FileReceivingPhone;
}

namespace qm::host::services {

class HostServices;

struct OutgoingParts {
    std::shared_ptr<transfers::OutgoingTransfers> transfers;
    std::shared_ptr<transfers::HandIn> handIn;
    // The services end: the transfers' threads are stopped and waited for before the executor goes.
    ~OutgoingParts();
};

// The parts installOutgoing made for these services; null before it ran or when it could not.
OutgoingParts* outgoingParts(HostServices& services);

// The server's record of a phone as the transfers take it (its channel held weakly).
transfers::FileReceivingPhone receivingPhone(const server::FileReceivingPhone& phone);

}  // namespace qm::host::services
