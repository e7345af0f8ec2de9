/*
 * Formats a double with ICU in the process's default locale and falls back to `std::to_string`
 * when ICU reports an error.
 */
#include "kit/text/numbers.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include <algorithm>

namespace qm::text {

std::string localizedNumber(double value, int maxFractionDigits) {
    namespace number = icu::number;
    UErrorCode status = U_ZERO_ERROR;
    // The digit count is clamped, so -1 acts as 0 and 50 as 20.
    const auto formatted = number::NumberFormatter::withLocale(icu::Locale::getDefault())
                               .precision(number::Precision::maxFraction(std::clamp(maxFractionDigits, 0, 20)))
                               .grouping(UNUM_GROUPING_AUTO)
                               .formatDouble(value, status);
    std::string out;
    if (U_SUCCESS(status)) {
        const icu::UnicodeString text = formatted.toString(status);
        if (U_SUCCESS(status)) text.toUTF8String(out);
    }
    // Reached when either formatting or `toString` failed; 2.5 then reads 2.500000.
    if (U_FAILURE(status)) out = std::to_string(value);
    return out;
}

}  // namespace qm::text
