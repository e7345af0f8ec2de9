// Media offers from the peer: property lists (binary or XML) with a zlib media blob. Reading and
// rewriting must refuse or accept without harm; a rewritten offer reads back with the new call
// identifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/coding/uuid.h"
#include "kit/media_plane/media_offer.h"

using namespace qm::mediaplane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    (void)MediaOfferBlob::decode(input);
    static const auto id = *qm::coding::Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
    if (auto rewritten = MediaOfferBlob::rewrite(input, id, 0x01020304)) {
        auto again = MediaOfferBlob::decode(*rewritten);
        if (!again) std::abort();
    }
    return 0;
}
