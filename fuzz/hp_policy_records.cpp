// What a viewer stores and reads back for the high-performance mode: the per-Mac policy's JSON
// and the failure log's lines (the first byte picks one). What decodes must encode to something
// that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kit/hp/hp_failure_log.h"
#include "kit/hp/hp_policy.h"

using namespace qm::hp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    if (data[0] & 1) {
        if (auto policy = HPPolicy::decode(in)) {
            auto encoded = policy->encoded();
            if (encoded) {
                auto again = HPPolicy::decode(*encoded);
                if (!again || !(*again == *policy)) std::abort();
            }
            (void)policy->startingMode("mac", in);
        }
    } else {
        const std::string_view line(reinterpret_cast<const char*>(in.data()), in.size());
        if (auto entry = HPFailureLog::decodeLine(line)) {
            const std::string encoded = HPFailureLog::encodeLine(*entry);
            if (!encoded.empty()) {
                auto again = HPFailureLog::decodeLine(encoded);
                if (!again || !(*again == *entry)) std::abort();
            }
        }
    }
    return 0;
}
