// Grant letters as a linked Mac receives them: the sealed wrapper and, apart, a bare body. What
// a reader takes must encode and read back to the same letter, within every limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/grants/grant_letters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::grants;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const std::vector<std::uint8_t> me(32, 0x77);
    // The receiving Mac's clock: the seeds are sealed at 2026-01-01 00:00 UTC.
    const auto now = qm::coding::Date::fromUnixSeconds(1767225600.0);
    auto letter = (data[0] & 1) ? openLetter(input, me, now) : decodeLetter(input);
    if (!letter) return 0;
    if (letter->texts.size() > LetterLimits::maxTexts || letter->have.size() > LetterLimits::maxHeld ||
        letter->refused.size() > LetterLimits::maxHeld || letter->deviceKey.size() != 32 || !isShowableName(letter->name))
        std::abort();
    auto again = letter->encoded();
    if (!again) std::abort();
    auto back = decodeLetter(*again);
    if (!back && again->size() <= LetterLimits::maxLetterBytes) std::abort();
    if (back && !(*back == *letter)) std::abort();
    (void)receipt(letter->name);
    return 0;
}
