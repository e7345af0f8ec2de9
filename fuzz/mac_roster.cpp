// A Mac roster as a linked computer answers it on the roster port. A roster that decodes must
// encode to one that decodes to the same, and what is taken of it holds only clean cards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/mesh/mac_roster.h"

using qm::reach::MacRoster;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto roster = MacRoster::decode(std::span<const std::uint8_t>(data, size));
    if (!roster) return 0;
    const auto again = MacRoster::decode(roster->encoded());
    if (!again || !(*again == *roster)) std::abort();
    const std::vector<std::uint8_t> sender(32, 1);
    const auto taken = roster->accepted(sender, std::vector<std::uint8_t>(32, 2));
    if (taken.size() > MacRoster::maxMacs) std::abort();
    for (const auto& card : taken)
        if (card.publicKey.size() != 32 || card.isLighthouse || card.candidates || card.publicKey == sender) std::abort();
    return 0;
}
