// The host's stored pairing-state document: whatever reads must write a document that reads
// back and, from then on, to the same state and the same bytes (a first write may turn an
// unreadable grant book into null, which then reads as none).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/pairing/host_pairing_state.h"

using qm::pairing::HostPairingState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto state = qm::coding::decode<HostPairingState>(std::span(data, size));
    if (!state) return 0;
    const auto first = qm::coding::encode(*state);
    if (!first) std::abort();
    const auto settled = qm::coding::decode<HostPairingState>(*first);
    if (!settled) std::abort();
    const auto written = qm::coding::encode(*settled);
    if (!written) std::abort();
    const auto again = qm::coding::decode<HostPairingState>(*written);
    if (!again || !(*again == *settled)) std::abort();
    const auto rewritten = qm::coding::encode(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    (void)state->nextExpiry();
    return 0;
}
