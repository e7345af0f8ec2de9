// A session message as JSON text from a peer. Decoding fails cleanly or gives a message whose
// own encoding decodes again to the same kind; the log lines of any message can be made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/wire/wire_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = qm::wire::WireMessage::decode({data, size});
    if (!decoded) return 0;
    (void)decoded->logDescription();
    (void)decoded->description();
    auto encoded = decoded->encode();
    if (!encoded) return 0;  // a number that is not finite
    auto again = qm::wire::WireMessage::decode(*encoded);
    if (!again || again->kindIndex() != decoded->kindIndex()) std::abort();
    return 0;
}
