// The stored connection statistics as read back from the settings file: whatever reads must
// write back to a text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/connecting/connection_diagnosis.h"

using qm::reach::ConnectionStats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto stats = ConnectionStats::fromJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!stats) return 0;
    const auto again = ConnectionStats::fromJson(stats->json());
    if (!again || *again != *stats) std::abort();
    return 0;
}
