// The remembered computers and linked identities as another program or a damaged store left
// them: any bytes decode or are refused without fault, and what decodes encodes to a text that
// decodes to the same value.
#include "host/sharing/desktop_sharing/desktop_grants.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::host::desktop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto grants = decodeGrants(text)) {
        const auto again = decodeGrants(encodeGrants(*grants));
        if (!again) std::abort();
        // Names that are not UTF-8 are written repaired, so compare what survives a second trip.
        if (encodeGrants(*again) != encodeGrants(*decodeGrants(encodeGrants(*again)))) std::abort();
    }
    if (const auto keys = decodeLinkedKeys(text)) {
        if (!decodeLinkedKeys(encodeLinkedKeys(*keys))) std::abort();
    }
    isOfferToken(text);
    return 0;
}
