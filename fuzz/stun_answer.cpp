// A STUN server's answer to the host's Binding request, read against the transaction ID the
// request carried (taken from the answer itself half the time, so that attribute walks run).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/stun/stun.h"

using namespace qm::reach;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    STUN::TransactionID id{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    if (size >= 20 && (data[size - 1] & 1)) std::copy(data + 8, data + 20, id.begin());
    if (auto address = STUN::parseResponse(std::span(data, size), id)) {
        if (address->host.empty() || address->description().size() < address->host.size() + 2) std::abort();
    }
    return 0;
}
