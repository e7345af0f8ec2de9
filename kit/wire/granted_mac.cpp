/*
 * Decides whether a granted Mac's record keeps within its limits, refusing it at the first rule
 * broken. The name and address checks stand alone so that other code can apply the same rules.
 */
#include "kit/wire/granted_mac.h"

#include "kit/wire/pairing_records.h"
#include "kit/text/text_rules.h"
#include "platform/crypto/public_key.h"

namespace qm::grants {

bool isShowableName(std::string_view name) {
    // The limit counts bytes, not characters: 100 characters of three bytes each make 300 and are
    // refused.
    if (name.empty() || name.size() > 256) return false;
    auto points = text::codePoints(name);
    if (!points) return false;
    for (char32_t c : *points)
        if (text::isControlOrFormat(c)) return false;
    return true;
}

bool validAddresses(const std::vector<std::string>& addresses) {
    // An empty list passes here; isValid demands an address or a mesh candidate.
    if (addresses.size() > 16) return false;
    for (const auto& a : addresses)
        if (a.size() > 80 || !pairing::PairingInvite::splitAddress(a)) return false;
    return true;
}

bool GrantedMac::isValid() const {
    if (hostKey.size() != 32 || !crypto::ed25519_public_key_valid(hostKey)) return false;
    if (!isShowableName(name)) return false;
    if (!validAddresses(addresses)) return false;
    if (!pairing::PairingInvite::validEnrollmentCandidates(meshCandidates)) return false;
    if (addresses.empty() && meshCandidates.empty()) return false;
    // Absent and empty grants are both valid.
    if (grants) {
        if (grants->size() > maxGrants) return false;
        for (const auto& g : *grants)
            if (g.size() > 8192) return false;
    }
    return true;
}

}  // namespace qm::grants
