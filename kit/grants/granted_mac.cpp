/*
 * Checks a granted Mac's fields against the name, address and candidate rules that letters also
 * follow, stopping at the first failure.
 */
#include "kit/grants/granted_mac.h"

#include "kit/grants/grant_letters.h"
#include "kit/pairing/pairing_records.h"
#include "platform/crypto/public_key.h"

namespace qm::grants {

bool GrantedMac::isValid() const {
    if (hostKey.size() != 32 || !crypto::ed25519_public_key_valid(hostKey)) return false;
    if (!isShowableName(name)) return false;
    if (!validAddresses(addresses)) return false;
    if (!pairing::PairingInvite::validEnrollmentCandidates(meshCandidates)) return false;
    // Either list may be empty, but not both.
    if (addresses.empty() && meshCandidates.empty()) return false;
    if (grants) {
        // Absent grants pass; a present text may have up to 8192 bytes.
        if (grants->size() > maxGrants) return false;
        for (const auto& g : *grants)
            if (g.size() > 8192) return false;
    }
    return true;
}

}  // namespace qm::grants
