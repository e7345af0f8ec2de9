// What a gateway answers to the host's NAT-PMP and PCP requests: every reader on the same bytes,
// the PCP nonce taken from the answer's own nonce field half the time so that its later checks
// are reached. A value that reads must describe the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/router/port_mapping.h"

using namespace qm::reach;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> answer(data, size);
    if (auto address = NATPMP::parseExternalAddress(answer); address && address->size() > 15) std::abort();
    for (bool tcp : {false, true}) {
        if (auto mapped = NATPMP::parseMapResponse(answer, tcp); mapped && (size < 16 || data[1] != (tcp ? 130 : 129)))
            std::abort();
    }
    PCP::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    if (size >= 36 && (data[0] & 1)) std::copy(data + 24, data + 36, nonce.begin());
    if (auto response = PCP::parseMapResponse(answer, nonce)) {
        if (size < 60 || response->externalAddress.empty()) std::abort();
    }
    return 0;
}
