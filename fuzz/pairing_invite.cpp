// A phone invite text as a phone or a person pastes it: every text form and the universal link on
// a fixed host. An invite that is read must write a prefixed text that reads back as the same
// invite (expiries beyond what a double holds exactly aside), within the reader's limits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/wire/pairing_records.h"

using qm::pairing::PairingInvite;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void roundTrip(const PairingInvite& invite) {
    check(invite.addresses.size() <= PairingInvite::addressLimit);
    check(invite.enrollmentCandidates.size() <= PairingInvite::candidateLimit);
    check(invite.macKey.size() == 32 && invite.secret.size() == 32);
    for (const auto& address : invite.addresses) check(PairingInvite::splitAddress(address).has_value());
    if (std::fabs(invite.expires.unixSeconds()) > 9007199254740992.0) return;
    const auto back = PairingInvite::fromText(invite.text(std::nullopt));
    check(back.has_value() && *back == invite);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto invite = PairingInvite::fromText(text)) roundTrip(*invite);
    if (auto invite = PairingInvite::fromUniversalLink(text, "links.example.org")) roundTrip(*invite);
    return 0;
}
